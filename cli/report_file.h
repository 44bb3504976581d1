// The file a run's report lines go to: appended to, each line whole and at once, under a lock that
// another tolvane-cli appending to the same file waits for; a line that cannot be written whole is
// taken back, so that the next one still parses.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

class ReportFile {
 public:
  // Appends to the file at `path`, made when missing, or writes to standard output for "-".
  explicit ReportFile(const std::string& path);
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  bool is_open() const { return fd_ >= 0; }
  // Why it could not be opened.
  const std::string& error() const { return error_; }

  // Writes the line and its line end in one piece, from any thread. When that fails, a file is
  // put back as it was, so that no torn line is left for the next one to run into; the reason
  // then.
  std::optional<std::string> Write(std::string_view line);

  // Lets a line being written finish, and writes none after it: for a run about to end at once,
  // which must leave whole lines only, also in a pipe, where a long line goes in several pieces.
  void Seal();

 private:
  std::mutex mutex_;
  int fd_ = -1;
  bool owned_ = false;
  bool sealed_ = false;
  std::string error_;
};

// Whether the report at `path` could be opened for appending, asked without making or changing
// anything; the reason when it could not.
std::optional<std::string> ReportUnusable(const std::string& path);

}  // namespace tolvane
