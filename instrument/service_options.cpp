#include "service_options.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/upgrade_command.h"

namespace tolvane {

const char kServiceUsage[] =
    "Usage: tolvane-instrument [--listen ADDR] [--port N] [--save DIR] [--log FILE] [--count N]\n"
    "                          [--parallel N] [time-outs] [fault options]\n"
    "Try 'tolvane-instrument --help' for more.\n";

const char kServiceHelp[] =
    "Usage: tolvane-instrument [--listen ADDR] [--port N] [--save DIR] [--log FILE] [--count N]\n"
    "                          [--parallel N] [time-outs] [fault options]\n"
    "\n"
    "A stand-in for the TQX318's upgrade service. Serves one upgrade at a time (or --parallel N):\n"
    "reads \"REQUEST\", answers \"READY\", reads the size digits and the image until the client\n"
    "closes, and prints one line per connection: number, peer, announced size, image bytes\n"
    "received, SHA-256 of the image and a verdict (complete, short, long, no size, not a request,\n"
    "busy). A client that arrives while every upgrade slot is taken is answered \"BUSY\" (which a\n"
    "client reports as not ready) and closed at once.\n"
    "\n"
    "  --listen ADDR        IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N             TCP port (default 7000; 0 picks a free one); the first line printed\n"
    "                       is \"listening on ADDR:PORT\"\n"
    "  --save DIR           store each complete image as DIR/upgrade-N.bin (never overwrites);\n"
    "                       without it images are hashed and dropped. An image is named only once\n"
    "                       it is complete: nothing half-received is ever left in DIR\n"
    "  --log FILE           append every line to FILE too, flushed line by line; the lines still\n"
    "                       reach it when standard output is closed\n"
    "  --count N            end after N connections (default: serve until Ctrl-C)\n"
    "  --parallel N         serve up to N upgrades at once (default 1, at most 256)\n"
    "\n"
    "Time-outs, in seconds (0: none); the line says which one ended a connection:\n"
    "  --request-timeout S  a client must send \"REQUEST\" within S of connecting (default 5)\n"
    "  --idle-timeout S     drop a client that sends nothing for S (default 60)\n"
    "  --connection-timeout S\n"
    "                       drop a connection after S in all (default 10800: 4 GiB at 400 kB/s)\n"
    "\n"
    "Fault options:\n"
    "  --reply TEXT         answer TEXT instead of READY; escapes \\0 \\r \\n \\t \\\\ \\xHH\n"
    "  --silent             accept and read the request, never answer\n"
    "  --close              close right after the request, without answering\n"
    "  --reset-after N      reset the connection once N image bytes have arrived\n"
    "  --stall-after N      stop reading once N image bytes have arrived, until the client\n"
    "                       closes or goes (one byte is sent to it, so that its system answers\n"
    "                       with a reset once it has gone)\n"
    "  --rate BYTES_PER_S   read at most this many bytes a second\n"
    "\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP end it cleanly. Exit status: 0 after those or --count\n"
    "connections, 1 when it cannot listen, save or open the log, 64 for bad usage.\n";

namespace {

template <typename Number>
std::optional<Number> ParseWhole(std::string_view text, Number lowest, Number highest) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value < lowest || value > highest) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (!(seconds >= 0 && seconds <= 1e6)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> UnescapeReply(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '0':
        bytes += '\0';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 'n':
        bytes += '\n';
        break;
      case 't':
        bytes += '\t';
        break;
      case '\\':
        bytes += '\\';
        break;
      case 'x': {
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return bytes;
}

std::string EscapeBytes(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    switch (byte) {
      case '\0':
        text += "\\0";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '"':
        text += "\\\"";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          text += byte;
        } else {
          const auto value = static_cast<unsigned char>(byte);
          text += "\\x";
          text += kHex[value >> 4];
          text += kHex[value & 0x0F];
        }
    }
  }
  return text;
}

ServiceCommand ParseServiceCommand(std::span<const std::string_view> arguments) {
  ServiceCommand command;
  ServiceOptions& options = command.options;
  const auto fail = [&](std::string error) {
    command.action = ServiceCommand::Action::kUsageError;
    command.error = std::move(error);
    return command;
  };
  bool reply_given = false;
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view name = arguments[i];
    std::optional<std::string_view> inline_value;
    if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const bool takes_value = name == "--listen" || name == "--port" || name == "--save" ||
                             name == "--log" || name == "--count" || name == "--parallel" ||
                             name == "--idle-timeout" || name == "--request-timeout" ||
                             name == "--connection-timeout" || name == "--reply" ||
                             name == "--reset-after" || name == "--stall-after" || name == "--rate";
    std::string_view value;
    if (takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return fail("option " + std::string(name) + " needs a value");
      }
    } else if (inline_value) {
      return fail("option " + std::string(name) + " takes no value");
    }
    const auto bad_value = [&] {
      return fail("bad value for " + std::string(name) + ": '" + std::string(value) + "'");
    };

    if (name == "--help" || name == "-h") {
      command.action = ServiceCommand::Action::kHelp;
      return command;
    } else if (name == "--version") {
      command.action = ServiceCommand::Action::kVersion;
      return command;
    } else if (name == "--listen") {
      const AddressEntry address = ParseDottedAddress(value);
      if (address.blank || address.filled_fields != 4) return bad_value();
      options.listen_address = address.value;
    } else if (name == "--port") {
      const auto port = ParseWhole<std::uint32_t>(value, 0, 65535);
      if (!port) return bad_value();
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--save") {
      if (value.empty()) return bad_value();
      options.save_dir = std::string(value);
    } else if (name == "--log") {
      if (value.empty()) return bad_value();
      options.log_file = std::string(value);
    } else if (name == "--count") {
      const auto count = ParseWhole<std::uint64_t>(value, 1, kMax64);
      if (!count) return bad_value();
      options.count = *count;
    } else if (name == "--parallel") {
      const auto parallel = ParseWhole<unsigned>(value, 1, kMaxParallel);
      if (!parallel) return bad_value();
      options.parallel = *parallel;
    } else if (name == "--idle-timeout" || name == "--request-timeout" ||
               name == "--connection-timeout") {
      const auto timeout = ParseSeconds(value);
      if (!timeout) return bad_value();
      (name == "--idle-timeout"      ? options.idle_timeout
       : name == "--request-timeout" ? options.request_timeout
                                     : options.connection_timeout) = *timeout;
    } else if (name == "--reply") {
      const auto reply = UnescapeReply(value);
      if (!reply) return bad_value();
      options.reply = *reply;
      reply_given = true;
    } else if (name == "--silent") {
      options.silent = true;
    } else if (name == "--close") {
      options.close_at_once = true;
    } else if (name == "--reset-after" || name == "--stall-after") {
      const auto bytes = ParseWhole<std::uint64_t>(value, 0, kMax64);
      if (!bytes) return bad_value();
      (name == "--reset-after" ? options.reset_after : options.stall_after) = *bytes;
    } else if (name == "--rate") {
      const auto rate = ParseWhole<std::uint64_t>(value, 1, kMax64);
      if (!rate) return bad_value();
      options.rate = *rate;
    } else if (name.starts_with("-")) {
      return fail("unknown option " + std::string(name));
    } else {
      return fail("unexpected argument '" + std::string(name) + "'");
    }
  }

  if (static_cast<int>(reply_given) + static_cast<int>(options.silent) +
          static_cast<int>(options.close_at_once) >
      1) {
    return fail("--reply, --silent and --close exclude each other");
  }
  if (options.reset_after && options.stall_after) {
    return fail("--reset-after and --stall-after exclude each other");
  }
  return command;
}

}  // namespace tolvane
