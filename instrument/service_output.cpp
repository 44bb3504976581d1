#include "instrument/service_output.h"

#include <cerrno>
#include <cstring>

namespace tolvane {

ServiceOutput::~ServiceOutput() {
  if (log_ != nullptr) std::fclose(log_);
}

bool ServiceOutput::OpenLog(const std::string& path) {
  log_ = std::fopen(path.c_str(), "ab");
  log_path_ = path;
  return log_ != nullptr;
}

void ServiceOutput::Line(std::string line) {
  line += '\n';
  const std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (log_ == nullptr || log_failed_) return;
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), log_) != line.size() || std::fflush(log_) != 0) {
    log_failed_ = true;
    std::fprintf(stderr, "tolvane-instrument: cannot write the log %s: %s\n", log_path_.c_str(),
                 errno != 0 ? std::strerror(errno) : "unknown error");
  }
}

bool ServiceOutput::LogWhole() {
  const std::lock_guard lock(mutex_);
  return !log_failed_;
}

std::string EndpointText(Endpoint endpoint) {
  const std::uint32_t address = endpoint.address;
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF) + ":" +
         std::to_string(endpoint.port);
}

}  // namespace tolvane
