// What an earlier run's report says was sent, for --skip-sent: every line read with the report's
// own parser, and a line that does not parse refused with its number, never guessed at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cli/report_line.h"

namespace tolvane {

class EarlierReport {
 public:
  // Reads the report at `path`; error() tells why it cannot be used.
  explicit EarlierReport(const std::string& path);

  // Empty when every line was read; else the whole message ("REPORT:LINE: not a report line"),
  // and nothing was sent before.
  const std::string& error() const { return error_; }

  // The attempt that sent the image with `sha256` to `port` at `address` (dotted, as the report
  // writes it), when that is what the report's last word on the address says; none otherwise.
  // A `not started` line reached no instrument and is passed over; a `skipped` line stands for
  // the attempt that it skipped for.
  std::optional<AttemptRecord> SentBefore(const std::string& address, std::uint16_t port,
                                          const std::string& sha256) const;

 private:
  std::map<std::string, AttemptRecord> last_;  // the last line that counts, by address
  std::string error_;
};

}  // namespace tolvane
