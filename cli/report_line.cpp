/*
 * Turns an AttemptRecord into one ordered JSON object and back, with times written as millisecond
 * UTC text. FormatAttemptRecord writes every field in a fixed order, with null for each absent
 * optional. ParseAttemptRecord requires the older fields to be present with the right types and
 * range-checks every integer, while the four newer text fields are read only when present. Every
 * failure, from malformed JSON to an out-of-range number or a badly formed time, becomes none
 * rather than an exception. FormatUtcTime and ParseUtcTime share one exact text form, so a written
 * time reads back to the same millisecond.
 */
#include "cli/report_line.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tolvane {
namespace {

// Fields in the order they are written, as the report's readers have always seen them.
using Json = nlohmann::ordered_json;

Json OptionalText(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::optional<std::string> TextOrNull(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// An integer field within T's range; anything else is refused, never cut down to fit.
template <typename T>
T IntegerField(const Json& value) {
  // Floating values such as 3.0 are refused too: only JSON integers pass.
  if (!value.is_number_integer()) throw std::invalid_argument("not an integer");
  // A value stored as unsigned is never negative, so only T's maximum needs checking: 70000 for
  // std::uint16_t throws.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::uint64_t(std::numeric_limits<T>::max())) throw std::out_of_range("too large");
    return static_cast<T>(number);
  }
  // Both ends are checked; the upper one compares through std::uint64_t, because T's maximum for
  // std::uint64_t does not fit in std::int64_t, and only positive numbers can exceed it.
  const auto number = value.get<std::int64_t>();
  if (number < std::int64_t(std::numeric_limits<T>::min()) ||
      (number > 0 && std::uint64_t(number) > std::uint64_t(std::numeric_limits<T>::max()))) {
    throw std::out_of_range("out of range");
  }
  return static_cast<T>(number);
}

std::chrono::system_clock::time_point TimeField(const Json& value) {
  const auto time = ParseUtcTime(value.get<std::string>());
  if (!time) throw std::invalid_argument("not a UTC time");
  return *time;
}

}  // namespace

std::string FormatUtcTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Floored, not rounded, so that a time before 1970 still lands on the earlier millisecond and
  // day.
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto day = floor<days>(milliseconds);
  const year_month_day date(day);
  // Both values were floored, so the time of day is the remainder from the day's start, from 0 up
  // to just under 24 hours.
  const hh_mm_ss clock(milliseconds - day);
  char text[32];
  // Only years 0000 to 9999 give the 24-character form that ParseUtcTime reads back.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                int(clock.subseconds().count()));
  return text;
}

std::optional<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text) {
  using namespace std::chrono;
  // Exactly the form FormatUtcTime writes: YYYY-MM-DDTHH:MM:SS.mmmZ.
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddZ";
  // The shape comes first: each 'd' must be a digit and every other character must match, so
  // 2026-12-15T08:01:02.345Z passes and text with a space in place of 'T' fails.
  if (text.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  // Reads a run of digits already checked above: number(0, 4) on that text gives 2026.
  const auto number = [&](std::size_t at, std::size_t digits) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + unsigned(text[i] - '0');
    return value;
  };
  const year_month_day date{year(int(number(0, 4))), month(number(5, 2)), day(number(8, 2))};
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // The calendar check compares the day with the month and with leap years, so 2025-02-29 is
  // refused, and a second of 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(number(20, 3));
}

std::string FormatAttemptRecord(const AttemptRecord& record) {
  const Json line = {
      {"start", FormatUtcTime(record.start)},
      {"end", FormatUtcTime(record.end)},
      {"address", record.address},
      {"port", record.port},
      {"firmware", record.firmware_path},
      {"announced", record.announced ? Json(*record.announced) : Json(nullptr)},
      {"sent", record.bytes_sent},
      {"outcome", record.outcome},
      {"message", OptionalText(record.message)},
      {"exit_status", record.exit_status},
      {"attempt", record.attempt},
      {"sha256", OptionalText(record.sha256)},
      {"sha256_expected", OptionalText(record.sha256_expected)},
      {"mac", OptionalText(record.mac)},
      {"name", OptionalText(record.name)},
      {"key_id", OptionalText(record.key_id)},
      {"trusted_comment", OptionalText(record.trusted_comment)},
  };
  // No indentation and no ASCII escaping; bytes that are not UTF-8 are replaced rather than thrown
  // on, so any file name still gives a line.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<AttemptRecord> ParseAttemptRecord(std::string_view text) {
  // Without exceptions, malformed text gives a discarded value, which is not an object and so
  // gives none.
  const Json line = Json::parse(text, nullptr, false);
  if (!line.is_object()) return std::nullopt;
  try {
    AttemptRecord record;
    record.start = TimeField(line.at("start"));
    record.end = TimeField(line.at("end"));
    record.address = line.at("address").get<std::string>();
    record.port = IntegerField<std::uint16_t>(line.at("port"));
    record.firmware_path = line.at("firmware").get<std::string>();
    // null means no size was announced; a missing key throws from at, which gives none.
    if (const Json& announced = line.at("announced"); !announced.is_null()) {
      record.announced = IntegerField<std::uint64_t>(announced);
    }
    record.bytes_sent = IntegerField<std::uint64_t>(line.at("sent"));
    record.outcome = line.at("outcome").get<std::string>();
    record.message = TextOrNull(line.at("message"));
    record.exit_status = IntegerField<int>(line.at("exit_status"));
    record.attempt = IntegerField<unsigned>(line.at("attempt"));
    record.sha256 = TextOrNull(line.at("sha256"));
    record.sha256_expected = TextOrNull(line.at("sha256_expected"));
    // Lines from older reports may lack these four; when a field is present it must be text or
    // null.
    for (auto [name, field] : {std::pair("mac", &record.mac), std::pair("name", &record.name),
                               std::pair("key_id", &record.key_id),
                               std::pair("trusted_comment", &record.trusted_comment)}) {
      if (line.contains(name)) *field = TextOrNull(line.at(name));
    }
    return record;
  } catch (const std::exception&) {  // a field missing, or of another type
    return std::nullopt;
  }
}

}  // namespace tolvane
