// What the simulated instrument prints: every line goes to standard output while it can be
// written there, and to the --log file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/protocol.h"  // EscapeBytes, for what a client sent
#include "engine/socket_layer.h"

namespace tolvane {

class ServiceOutput {
 public:
  ServiceOutput() = default;
  ServiceOutput(const ServiceOutput&) = delete;
  ServiceOutput& operator=(const ServiceOutput&) = delete;
  ~ServiceOutput();

  bool OpenLog(const std::string& path);

  // One whole line at once, so that whoever reads it sees it while we wait; a line from one
  // connection never cuts into another's. A log that takes no more lines is said once on
  // standard error, and the service goes on.
  void Line(std::string line);

  // Whether every line reached the log.
  bool LogWhole();

 private:
  std::mutex mutex_;
  std::FILE* log_ = nullptr;
  std::string log_path_;
  bool log_failed_ = false;
};

// An endpoint as the lines show it: 127.0.0.1:7000.
std::string EndpointText(Endpoint endpoint);

}  // namespace tolvane
