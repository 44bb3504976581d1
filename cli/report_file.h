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
  // Opened later, so that a run can know where its report goes before it is opened.
  ReportFile() = default;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  // Appends to the regular file at `path`, made when missing, or writes to standard output for
  // "-". Anything else (a FIFO, a device, a folder, a symbolic link to nothing) is refused; false
  // then.
  bool Open(const std::string& path);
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

// Whether ReportFile could open the report at `path`: a regular file, or one it would make, asked
// without making or changing anything; the reason when it could not.
std::optional<std::string> ReportUnusable(const std::string& path);

}  // namespace tolvane
