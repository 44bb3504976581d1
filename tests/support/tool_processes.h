// tolvane-instrument and tolvane-cli as the tests run them: real processes on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sha256_hex.h"

namespace tolvane::testing {

// One line the instrument prints for a finished connection.
struct ConnectionReport {
  unsigned long number = 0;
  std::string served, peer;                 // the instrument's address and port, the client's
  std::string announced, received, sha256;  // "-" where there is none, "A or B" for two readings
  std::string verdict;                      // the rest: verdict, note, where it was saved
};

// A tolvane-instrument listening on `address`, on a port of the system's choice unless given.
class Instrument {
 public:
  explicit Instrument(const std::vector<std::string>& options = {},
                      const std::string& address = "127.0.0.1", std::uint16_t port = 0);

  // False when it could not listen (for instance, the port was taken on that address).
  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  std::string port_text() const { return std::to_string(port_); }

  // The next line it prints, whatever it is.
  std::optional<std::string> NextLine(std::chrono::milliseconds patience = 20s);
  // The next connection report, skipping lines about events on the way.
  std::optional<ConnectionReport> NextReport(std::chrono::milliseconds patience = 20s);
#ifndef _WIN32
  // Ctrl-C; its exit status. (Wine passes no console control event from one program to another:
  // the Windows tests see no orderly stop, only the end when the test lets go of the service.)
  int Stop();
#endif
  ChildProcess& process() {
    return process_;
  }

 private:
  std::string address_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

// Instruments on one port, each on its own loopback address with its own options; none when no
// port could be had for all of them.
std::vector<std::unique_ptr<Instrument>> InstrumentsOnOnePort(
    const std::vector<std::string>& addresses,
    const std::vector<std::vector<std::string>>& options);

std::vector<std::string> CliCommand(std::vector<std::string> arguments);

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);
// The value of one field of a tolvane-cli report line as JSON text: "text" with its quotes, 12,
// null.
std::string ReportField(const std::string& line, const std::string& name);

// A file in the instrument's save folder, written as the instrument writes it in its lines: with
// the platform's separator.
std::string InFolder(const std::string& folder, const std::string& name);

}  // namespace tolvane::testing
