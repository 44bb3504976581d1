// The simulated instrument's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/protocol.h"

namespace tolvane {

struct ServiceOptions {
  std::uint32_t listen_address = 0x7F000001;  // host order; 127.0.0.1
  std::uint16_t port = kUpgradePort;          // 0: any free port, printed at start
  std::optional<std::string> save_dir;
  std::uint64_t count = 0;  // connections to serve before ending; 0: no limit
  std::chrono::milliseconds idle_timeout{60'000};  // 0: wait for a quiet client for ever

  // Faults, to drive every path of a client.
  std::string reply{kReadyReply};            // sent in one send call
  bool silent = false;                       // never answers
  bool close_at_once = false;                // closes after the request without answering
  std::optional<std::uint64_t> reset_after;  // image bytes, then the connection is reset
  std::optional<std::uint64_t> stall_after;  // image bytes, then nothing more is read
  std::optional<std::uint64_t> rate;         // bytes per second read at most
};

struct ServiceCommand {
  enum class Action { kServe, kHelp, kVersion, kUsageError };
  Action action = Action::kServe;
  ServiceOptions options;
  std::string error;  // with kUsageError
};

ServiceCommand ParseServiceCommand(std::span<const std::string_view> arguments);

// The text of --reply with its escapes resolved: \0 \r \n \t \\ and \xHH; none when malformed.
std::optional<std::string> UnescapeReply(std::string_view text);

// Bytes as printable text with the same escapes, for logging what a client sent.
std::string EscapeBytes(std::string_view bytes);

extern const char kServiceUsage[];
extern const char kServiceHelp[];

}  // namespace tolvane
