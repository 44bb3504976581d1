// The files of a run opened so that none can hold it up: the approval's files, the earlier report
// and the report itself must be regular files, found so on the very descriptor that is then used,
// and an address list that comes through a pipe is waited for only so long.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <streambuf>
#include <string>

namespace tolvane {

// A descriptor of the C run time, the caller's to close (CloseDescriptor); or why there is none.
struct OpenedFile {
  int fd = -1;
  std::string error;  // what the system said, or what the path is instead of a regular file
};

// Opens the regular file at `path`, or a symbolic link to one, for reading. A folder, a FIFO (never
// waited for), a device or a socket is refused and said as such.
OpenedFile OpenRegularFile(const std::string& path);

// Opens the regular file at `path` for appending, as OpenRegularFile does, or makes it when nothing
// is there; a symbolic link to nothing is refused, never followed to make its target. Without
// `make`, nothing is made or changed and no descriptor is left: `fd` stays -1, and `error` says
// whether the file could be opened so (for a missing one, whether its folder takes a new file).
OpenedFile OpenForAppending(const std::string& path, bool make);

// Opens whatever is at `path` for reading, without waiting for a FIFO's writer: for a list that may
// come through a pipe, read with a PatientReader.
OpenedFile OpenWithoutWaiting(const std::string& path);

void CloseDescriptor(int fd);

// What a descriptor reads, as a stream: a file, or a pipe or terminal whose next bytes are waited
// for at most `patience` at a time (none: as long as they take). A wait that runs out, or a read
// that fails, ends the stream; which of them it was is asked afterwards.
class PatientReader final : public std::streambuf {
 public:
  // Closes `fd` at its end when `owned`.
  PatientReader(int fd, bool owned, std::optional<std::chrono::milliseconds> patience);
  PatientReader(const PatientReader&) = delete;
  PatientReader& operator=(const PatientReader&) = delete;
  ~PatientReader() override;

  bool timed_out() const { return timed_out_; }
  // The system's error number of a read that failed; 0 when none did.
  int error() const { return error_; }

 protected:
  int_type underflow() override;

 private:
  // Whether bytes (or the end) can be read now, after waiting for them as long as allowed.
  bool AwaitBytes();

  const int fd_;
  const bool owned_;
  const std::optional<std::chrono::milliseconds> patience_;
  bool ended_ = false;
  bool timed_out_ = false;
  int error_ = 0;
  std::array<char, 4096> buffer_;
};

}  // namespace tolvane
