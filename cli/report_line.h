// One line of a run's report for other programs (JSON Lines): an instrument's attempt as a JSON
// object, written, and read back by the runs that come after.
#pragma once

#include <chrono>
#include <cstdint>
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
  std::string outcome;                 // the words of the summary
  std::optional<std::string> message;  // what the operator was shown, if anything
  int exit_status = 0;
  unsigned attempt = 1;
  std::optional<std::string> sha256;           // of the image, when all of it was sent
  std::optional<std::string> sha256_expected;  // what --expect-sha256 asked for, if anything
  std::optional<std::string> mac;   // the hardware address found for the instrument, if any
  std::optional<std::string> name;  // its label in the address list, if any
  // The signature that approved the image, when one did: its key and its trusted comment.
  std::optional<std::string> key_id, trusted_comment;

  bool operator==(const AttemptRecord&) const = default;
};

// The record as one line of JSON, without the line end. Text that is not UTF-8 (a file name may
// hold any bytes) has U+FFFD in place of each byte that is not, so that every line stays valid.
std::string FormatAttemptRecord(const AttemptRecord& record);

// A line as FormatAttemptRecord writes it; none when it is no JSON object with those fields. The
// identity and signature fields, which older reports lack, may be missing.
std::optional<AttemptRecord> ParseAttemptRecord(std::string_view line);

// A time as UTC in ISO 8601 with milliseconds: 2026-12-15T08:01:02.345Z.
std::string FormatUtcTime(std::chrono::system_clock::time_point time);
// The time such a text stands for; none for any other text.
std::optional<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text);

}  // namespace tolvane
