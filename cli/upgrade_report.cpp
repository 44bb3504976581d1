/*
 * Writes the report of a run as JSON Lines. FormatAttemptRecord builds one object from an
 * AttemptRecord, with JsonString and FormatUtcTime supplying its strings, and ReportFile::Write
 * appends it under a mutex and, for a file it opened, a whole-file lock. A handful of per-platform
 * wrappers give Windows and POSIX the same open, write, length, truncate and lock calls. Seal
 * stops any write after the current one, and ReportUnusable checks a path beforehand without
 * making anything.
 */
#include "cli/upgrade_report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tolvane {
namespace {

// The few file calls of the report, as each platform's run time spells them.
#ifdef _WIN32
constexpr int kAppendFlags = _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT;
constexpr int kStandardOutput = 1;
int OpenFile(const char* path, int flags) {
  return ::_open(path, flags, _S_IREAD | _S_IWRITE);
}
int WriteSome(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
void CloseFile(int fd) {
  ::_close(fd);
}
std::int64_t FileLength(int fd) {
  return ::_filelengthi64(fd);
}
void TruncateFile(int fd, std::int64_t length) {
  ::_chsize_s(fd, length);
}
// A whole-file lock that another tolvane-cli appending to the same report waits for.
void LockFile(int fd, bool lock) {
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED whole{};
  if (lock) {
    ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  } else {
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  }
}
bool MayWrite(const char* path) {
  return ::_access(path, 2) == 0;
}
#else
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
constexpr int kStandardOutput = STDOUT_FILENO;
int OpenFile(const char* path, int flags) {
  return ::open(path, flags, 0666);
}
ssize_t WriteSome(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}
void CloseFile(int fd) {
  ::close(fd);
}
std::int64_t FileLength(int fd) {
  struct stat status {};
  // Non-regular files such as pipes or terminals give -1, which later tells Write that a partly
  // written line cannot be cut off again.
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
}
void TruncateFile(int fd, std::int64_t length) {
  (void)!::ftruncate(fd, length);
}
void LockFile(int fd, bool lock) {
  ::flock(fd, lock ? LOCK_EX : LOCK_UN);
}
bool MayWrite(const char* path) {
  return ::access(path, W_OK) == 0;
}
#endif

std::string SystemText(int error) {
  // With errno left at 0 the reason reads "unknown error" rather than whatever the library's text
  // for 0 is.
  return error != 0 ? std::strerror(error) : "unknown error";
}

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is not a valid one
// (overlong forms, surrogates and code points beyond U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // Narrowing this range for some lead bytes refuses overlong and out-of-range forms: E0 80 80 is
  // an overlong form (after E0 the second byte must be at least A0), ED A0 80 encodes the
  // surrogate U+D800 (after ED it must be at most 9F), and F4 90 80 80 would be above U+10FFFF.
  unsigned char lowest = 0x80, highest = 0xbf;  // the allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) lowest = 0xa0;
    if (lead == 0xed) highest = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) lowest = 0x90;
    if (lead == 0xf4) highest = 0x8f;
  } else {
    // Bytes 80 to C1 (continuation bytes and overlong two-byte leads) and F5 upward start no valid
    // sequence.
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid too.
  if (text.size() < length || byte(1) < lowest || byte(1) > highest) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  while (!text.empty()) {
    const char c = text[0];
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      json += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\r') {
      json += "\\r";
    } else if (c == '\t') {
      json += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      json += escaped;
    } else {
      json.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return json + '"';
}

std::string FormatUtcTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  // Both floors round toward the past, so times before 1970 still give a time of day from 0 up;
  // one millisecond before the epoch prints as 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(milliseconds);
  const year_month_day date(day);
  const hh_mm_ss clock(milliseconds - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                int(clock.subseconds().count()));
  return text;
}

std::string FormatAttemptRecord(const AttemptRecord& record) {
  const auto optional_string = [](const std::optional<std::string>& text) {
    return text ? JsonString(*text) : std::string("null");
  };
  return "{\"start\":" + JsonString(FormatUtcTime(record.start)) +
         ",\"end\":" + JsonString(FormatUtcTime(record.end)) +
         ",\"address\":" + JsonString(record.address) + ",\"port\":" + std::to_string(record.port) +
         ",\"firmware\":" + JsonString(record.firmware_path) + ",\"announced\":" +
         (record.announced ? std::to_string(*record.announced) : std::string("null")) +
         ",\"sent\":" + std::to_string(record.bytes_sent) +
         ",\"outcome\":" + JsonString(record.outcome) +
         ",\"message\":" + optional_string(record.message) +
         ",\"exit_status\":" + std::to_string(record.exit_status) +
         ",\"attempt\":" + std::to_string(record.attempt) +
         ",\"sha256\":" + optional_string(record.sha256) +
         ",\"sha256_expected\":" + optional_string(record.sha256_expected) + "}";
}

ReportFile::ReportFile(const std::string& path) {
  // Standard output is not owned: it is never closed, locked or truncated here.
  if (path == "-") {
    fd_ = kStandardOutput;
    return;
  }
  // Cleared first so that a failed open which sets no errno gives "unknown error".
  errno = 0;
  fd_ = OpenFile(path.c_str(), kAppendFlags);
  if (fd_ < 0) {
    error_ = SystemText(errno);
    return;
  }
  owned_ = true;
}

ReportFile::~ReportFile() {
  if (owned_) CloseFile(fd_);
}

void ReportFile::Seal() {
  std::lock_guard lock(mutex_);
  sealed_ = true;
}

std::optional<std::string> ReportFile::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (sealed_) return std::nullopt;
  // Line and line end in one write where the system allows, so that even a run ended by force
  // leaves whole lines only.
  std::string whole(line);
  whole += '\n';
  if (owned_) LockFile(fd_, true);
  // Taken after the lock, so a truncation puts back exactly the end that this writer found, even
  // while other processes append.
  const std::int64_t length_before = owned_ ? FileLength(fd_) : -1;
  std::size_t written = 0;
  while (written < whole.size()) {
    errno = 0;
    const auto count = WriteSome(fd_, whole.data() + written, whole.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (errno != EINTR) {
      break;
    }
  }
  std::optional<std::string> failure;
  if (written != whole.size()) {
    failure = SystemText(errno);
    // Only a regular file with something written is cut back; a pipe or a failed first write has
    // nothing to undo.
    if (written > 0 && length_before >= 0) TruncateFile(fd_, length_before);
  }
  // The lock is released only after any truncation, so another appender never starts after a torn
  // line.
  if (owned_) LockFile(fd_, false);
  return failure;
}

std::optional<std::string> ReportUnusable(const std::string& path) {
  if (path == "-") return std::nullopt;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) return SystemText(EISDIR);
  if (std::filesystem::exists(status)) {
    if (MayWrite(path.c_str())) return std::nullopt;
    // errno here comes from the failed access check.
    return SystemText(errno);
  }
  // It would be made in its folder.
  const auto folder = std::filesystem::path(path).parent_path();
  // A bare file name such as report.jsonl has an empty parent, so the current folder is checked
  // instead.
  if (MayWrite(folder.empty() ? "." : folder.string().c_str())) return std::nullopt;
  return SystemText(errno);
}

}  // namespace tolvane
