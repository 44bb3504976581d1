// The report of a run for other programs: one JSON object a line (JSON Lines) per instrument and
// attempt, each written whole and flushed as the attempt ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

struct AttemptRecord {
  std::chrono::system_clock::time_point start, end;
  std::string address;
  std::uint16_t port = 0;
  std::string firmware_path;
  std::optional<std::uint64_t> announced;  // none when no size was announced
  std::uint64_t bytes_sent = 0;
  std::string_view outcome;            // the words of the summary
  std::optional<std::string> message;  // what the operator was shown, if anything
  int exit_status = 0;
  unsigned attempt = 1;
  std::optional<std::string> sha256;           // of the image, when all of it was sent
  std::optional<std::string> sha256_expected;  // what --expect-sha256 asked for, if anything
};

// The record as one line of JSON, without the line end.
std::string FormatAttemptRecord(const AttemptRecord& record);

// A time as UTC in ISO 8601 with milliseconds: 2026-12-15T08:01:02.345Z.
std::string FormatUtcTime(std::chrono::system_clock::time_point time);

// Text as a JSON string, quotes included. Bytes that are not UTF-8 (a file name may hold any)
// become U+FFFD, so that every line stays valid JSON.
std::string JsonString(std::string_view text);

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
