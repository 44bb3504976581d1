// The simulated instrument's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_line/command_line.h"
#include "engine/protocol.h"
#include "instrument/fault_plan.h"

namespace tolvane {

struct ServiceOptions {
  std::uint32_t listen_address = 0x7F000001;  // host order; 127.0.0.1
  std::uint16_t port = kUpgradePort;          // 0: any free port, printed at start
  std::optional<std::string> save_dir;
  std::optional<std::string> log_file;  // every line appended here too, flushed per line
  std::uint64_t count = 0;              // connections to take before ending; 0: no limit
  unsigned parallel = 1;                // upgrades served at once; a client beyond them is busy
  // Limits on a client; 0 for none. The request must come within request_timeout of the accept,
  // the whole connection may last connection_timeout: enough for 4 GiB at about 400 kB/s.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds request_timeout{5'000};
  std::chrono::milliseconds connection_timeout{3 * 3600'000};

  // Faults, to drive every path of a client; reset and stall count image bytes.
  FaultPlan faults;
};

struct ServiceCommand : CommandLine {
  ServiceOptions options;
};

ServiceCommand ParseServiceCommand(std::span<const std::string_view> arguments);

// What a client that arrives while `parallel` upgrades run is answered, before it is closed.
inline constexpr std::string_view kBusyReply = "BUSY";

// The most upgrades --parallel allows at once.
inline constexpr unsigned kMaxParallel = 256;

// The text of --reply with its escapes resolved: \0 \r \n \t \\ and \xHH; none when malformed.
std::optional<std::string> UnescapeReply(std::string_view text);

// The usage lines and a hint to --help, printed under every usage error.
extern const std::string kServiceUsage;

}  // namespace tolvane
