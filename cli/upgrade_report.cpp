#include "upgrade_report.h"

#include <cerrno>
#include <cstring>

namespace tolvane {
namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is not a valid one
// (overlong forms, surrogates and code points beyond U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char lowest = 0x80, highest = 0xbf;  // the allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) lowest = 0xa0;
    if (lead == 0xed) highest = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) lowest = 0x90;
    if (lead == 0xf4) highest = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < lowest || byte(1) > highest) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  while (!text.empty()) {
    const char c = text[0];
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      json += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\r') {
      json += "\\r";
    } else if (c == '\t') {
      json += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      json += escaped;
    } else {
      json.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return json + '"';
}

std::string FormatUtcTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto day = floor<days>(milliseconds);
  const year_month_day date(day);
  const hh_mm_ss clock(milliseconds - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                int(clock.subseconds().count()));
  return text;
}

std::string FormatAttemptRecord(const AttemptRecord& record) {
  const auto optional_string = [](const std::optional<std::string>& text) {
    return text ? JsonString(*text) : std::string("null");
  };
  return "{\"start\":" + JsonString(FormatUtcTime(record.start)) +
         ",\"end\":" + JsonString(FormatUtcTime(record.end)) +
         ",\"address\":" + JsonString(record.address) + ",\"port\":" + std::to_string(record.port) +
         ",\"firmware\":" + JsonString(record.firmware_path) + ",\"announced\":" +
         (record.announced ? std::to_string(*record.announced) : std::string("null")) +
         ",\"sent\":" + std::to_string(record.bytes_sent) +
         ",\"outcome\":" + JsonString(record.outcome) +
         ",\"message\":" + optional_string(record.message) +
         ",\"exit_status\":" + std::to_string(record.exit_status) +
         ",\"attempt\":" + std::to_string(record.attempt) +
         ",\"sha256\":" + optional_string(record.sha256) + "}";
}

ReportFile::ReportFile(const std::string& path) {
  if (path == "-") {
    stream_ = stdout;
    return;
  }
  errno = 0;
  stream_ = std::fopen(path.c_str(), "ab");
  if (stream_ == nullptr) {
    error_ = errno != 0 ? std::strerror(errno) : "unknown error";
    return;
  }
  owned_ = true;
  // Room for the longest line, so that each goes out in one write.
  std::setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
}

ReportFile::~ReportFile() {
  if (owned_) std::fclose(stream_);
}

bool ReportFile::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  // Line and line end in one piece, so that a run ended by force leaves whole lines only.
  std::string whole(line);
  whole += '\n';
  return std::fwrite(whole.data(), 1, whole.size(), stream_) == whole.size() &&
         std::fflush(stream_) == 0;
}

}  // namespace tolvane
