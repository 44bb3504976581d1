#include "instrument/service_output.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tolvane {

ServiceOutput::~ServiceOutput() {
  if (log_ != nullptr) std::fclose(log_);
}

bool ServiceOutput::OpenLog(const std::string& path) {
  log_ = std::fopen(path.c_str(), "ab");
  log_path_ = path;
  // Unbuffered: a line that does not fit is taken back whole, and nothing of it is left in a
  // buffer for the close to write later.
  if (log_ != nullptr) std::setvbuf(log_, nullptr, _IONBF, 0);
  return log_ != nullptr;
}

void ServiceOutput::Line(std::string line) {
  line += '\n';
  const std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (log_ == nullptr || log_failed_) return;
  std::error_code size_error;
  const auto length_before = std::filesystem::file_size(log_path_, size_error);
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), log_) != line.size() || std::fflush(log_) != 0) {
    log_failed_ = true;
    // No torn last line: what the disk took of this one goes again (a device is left alone).
    if (!size_error && std::filesystem::is_regular_file(log_path_, size_error)) {
      std::filesystem::resize_file(log_path_, length_before, size_error);
    }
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
