// The upgrade service on POSIX sockets. One thread; blocking calls wake every tick so that Ctrl-C
// and the idle limit are noticed even when a signal lands just before a call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sha256.h"
#include "upgrade_service.h"
#include "upload_decoder.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr std::size_t kReadBufferSize = 256 * 1024;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void OnStopSignal(int) {
  stop_requested = 1;
}

bool Stopping() {
  return stop_requested != 0;
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns at once with EINTR
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// One line on standard output, at once, so that whoever reads it sees it while we wait.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string AddressText(std::uint32_t address, std::uint16_t port) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF) + ":" +
         std::to_string(port);
}

void SetReceiveTick(int fd) {
  timeval tick{};
  tick.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(kTick).count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
}

// Sleeps until `until`, in ticks; false when asked to stop first.
bool SleepUntil(Clock::time_point until) {
  while (Clock::now() < until) {
    if (Stopping()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), kTick));
  }
  return !Stopping();
}

// How a connection ended, as the line tells it.
enum class Ending {
  kClosedByClient,
  kResetByClient,
  kIdle,
  kStopped,
  kClosedByService,
  kResetByService,
  kFailed
};

const char* EndingNote(Ending ending) {
  switch (ending) {
    case Ending::kClosedByClient:
      return "";
    case Ending::kResetByClient:
      return " (reset by the client)";
    case Ending::kIdle:
      return " (client idle, dropped)";
    case Ending::kStopped:
      return " (service stopped)";
    case Ending::kClosedByService:
      return " (closed without an answer)";
    case Ending::kResetByService:
      return " (reset by the service)";
    case Ending::kFailed:
      return " (receive failed)";
  }
  return "";
}

// Where complete images are stored: a hidden file while the image comes in, published under the
// first free name upgrade-N.bin once it is known to be complete. Names never come from the
// network, and an existing file is never replaced.
class SaveArea {
 public:
  explicit SaveArea(std::string dir) : dir_(std::move(dir)) {}

  // Checks once, before the first connection, that files can be made in the folder.
  bool Usable(std::string& error) {
    const int fd = CreateIncoming();
    if (fd < 0) {
      error = "cannot store images in " + dir_ + ": " + std::strerror(errno);
      return false;
    }
    ::close(fd);
    ::unlink(incoming_path_.c_str());
    return true;
  }

  // Starts a new incoming image; false (with errno) when no file can be made.
  bool Begin() {
    Discard();
    fd_ = CreateIncoming();
    failure_.clear();
    if (fd_ < 0) failure_ = std::strerror(errno);
    return fd_ >= 0;
  }

  void Write(std::span<const char> bytes) {
    while (fd_ >= 0 && failure_.empty() && !bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        failure_ = std::strerror(written < 0 ? errno : ENOSPC);
        break;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
  }

  // Publishes the incoming file with `prefix` in front of it; the path, or an explanation.
  std::string Publish(std::string_view prefix) {
    std::string result = failure_.empty() ? PublishIncoming(prefix) : "not saved: " + failure_;
    Discard();
    return result;
  }

  void Discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(incoming_path_.c_str());
    fd_ = -1;
  }

  ~SaveArea() { Discard(); }

 private:
  int CreateIncoming() {
    incoming_path_ = dir_ + "/.upgrade-incoming-XXXXXX";
    const int fd = ::mkostemp(incoming_path_.data(), O_CLOEXEC);
    // mkostemp makes the file private; a stored image gets the usual mode instead.
    if (fd >= 0) ::fchmod(fd, 0666 & ~CurrentUmask());
    return fd;
  }

  static mode_t CurrentUmask() {
    static const mode_t mask = [] {
      const mode_t current = ::umask(022);
      ::umask(current);
      return current;
    }();
    return mask;
  }

  std::string PublishIncoming(std::string_view prefix) {
    for (;; ++next_number_) {
      const std::string path = dir_ + "/upgrade-" + std::to_string(next_number_) + ".bin";
      if (prefix.empty()) {
        // The usual case: the incoming file is the image; give it its name without copying.
        if (::link(incoming_path_.c_str(), path.c_str()) == 0) return Saved(path);
        if (errno == EEXIST) continue;
        return std::string("not saved: ") + std::strerror(errno);
      }
      // The image began with digits that were read as part of the size at first: write them,
      // then the rest.
      const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (out < 0 && errno == EEXIST) continue;
      if (out < 0) return std::string("not saved: ") + std::strerror(errno);
      const bool copied = WriteAll(out, prefix) && CopyIncoming(out);
      const int error = errno;
      if (::close(out) != 0 || !copied) {
        ::unlink(path.c_str());
        return std::string("not saved: ") + std::strerror(copied ? errno : error);
      }
      return Saved(path);
    }
  }

  std::string Saved(const std::string& path) {
    ++next_number_;
    return "saved " + path;
  }

  static bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  bool CopyIncoming(int out) {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      if (!WriteAll(out, {buffer.data(), static_cast<std::size_t>(got)})) return false;
    }
  }

  std::string dir_;
  std::string incoming_path_;
  int fd_ = -1;
  std::string failure_;
  unsigned long next_number_ = 1;
};

// One upgrade connection from accept to close.
class Session {
 public:
  Session(const ServiceOptions& options, int fd, unsigned long number, std::string peer,
          SaveArea* save, std::span<char> buffer)
      : options_(options),
        fd_(fd),
        label_("[" + std::to_string(number) + "] "),
        peer_(std::move(peer)),
        save_(save),
        buffer_(buffer) {}

  void Serve() {
    SetReceiveTick(fd_);
    std::string request;
    const Ending request_ending = ReadRequest(request);
    if (request != kRequest) {
      Close(false);
      PrintLine(label_ + peer_ + " announced - received - sha256 - not a request \"" +
                EscapeBytes(request) + "\"" + EndingNote(request_ending));
      return;
    }

    if (options_.close_at_once) {
      Close(false);
      return Report(Ending::kClosedByService);
    }
    if (options_.silent) {
      PrintLine(label_ + "not answering");
    } else if (!options_.reply.empty()) {
      // One send call, as the instrument answers; a client that left already is seen below.
      ::send(fd_, options_.reply.data(), options_.reply.size(), MSG_NOSIGNAL);
    }
    if (save_ != nullptr && !save_->Begin()) {
      PrintLine(label_ + "cannot store the image: " + std::strerror(errno));
    }
    const Ending ending = ReceiveUpload();
    Close(ending == Ending::kResetByService || ending == Ending::kStopped);
    Report(ending);
  }

 private:
  enum class Read { kData, kClosed, kReset, kIdle, kStopped, kFailed };

  // One receive call's worth, waking every tick to look at Ctrl-C and the idle limit.
  Read ReceiveSome(std::size_t wanted, std::size_t& got, bool idle_applies) {
    const auto quiet_since = Clock::now();
    for (;;) {
      if (Stopping()) return Read::kStopped;
      const ssize_t received = ::recv(fd_, buffer_.data(), wanted, 0);
      if (received > 0) {
        got = static_cast<std::size_t>(received);
        return Read::kData;
      }
      if (received == 0) return Read::kClosed;
      if (errno == ECONNRESET) return Read::kReset;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Read::kFailed;
      if (idle_applies && options_.idle_timeout.count() > 0 &&
          Clock::now() - quiet_since >= options_.idle_timeout) {
        return Read::kIdle;
      }
    }
  }

  static Ending EndingOf(Read read) {
    switch (read) {
      case Read::kReset:
        return Ending::kResetByClient;
      case Read::kIdle:
        return Ending::kIdle;
      case Read::kStopped:
        return Ending::kStopped;
      case Read::kFailed:
        return Ending::kFailed;
      default:
        return Ending::kClosedByClient;
    }
  }

  // Reads up to the length of "REQUEST", so that nothing after it is taken here.
  Ending ReadRequest(std::string& request) {
    while (request.size() < kRequest.size()) {
      std::size_t got = 0;
      const Read read = ReceiveSome(kRequest.size() - request.size(), got, true);
      if (read != Read::kData) return EndingOf(read);
      request.append(buffer_.data(), got);
      if (!kRequest.starts_with(request)) break;  // garbage: no need to wait for more of it
    }
    return Ending::kClosedByClient;
  }

  // The size digits and the image, until the client closes or a fault option ends it.
  Ending ReceiveUpload() {
    const auto started = Clock::now();
    std::uint64_t consumed = 0;
    const std::optional<std::uint64_t> limit =
        options_.reset_after ? options_.reset_after : options_.stall_after;
    for (;;) {
      std::size_t wanted = buffer_.size();
      if (limit) {
        // Byte by byte until the size digits end, so that the fault comes after exactly N bytes.
        if (!decoder_.settled_size_digits()) {
          wanted = 1;
        } else if (decoder_.settled_image_bytes() >= *limit) {
          return options_.reset_after ? ResetNow() : Stall();
        } else {
          wanted = static_cast<std::size_t>(
              std::min<std::uint64_t>(wanted, *limit - decoder_.settled_image_bytes()));
        }
      }
      if (options_.rate) {
        wanted =
            static_cast<std::size_t>(std::clamp<std::uint64_t>(*options_.rate / 10, 1, wanted));
        const auto due =
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                          static_cast<double>(consumed) / static_cast<double>(*options_.rate)));
        if (!SleepUntil(due)) return Ending::kStopped;
      }

      std::size_t got = 0;
      const Read read = ReceiveSome(wanted, got, !options_.silent);
      if (read != Read::kData) return EndingOf(read);
      consumed += got;
      Take({buffer_.data(), got});
    }
  }

  void Take(std::span<const char> bytes) {
    const auto slices = decoder_.Feed(bytes);
    // The incoming file holds the image under the reading that takes every leading digit as the
    // size; that reading's first image bytes come in the call that settles it.
    const auto file_reading = save_ != nullptr ? decoder_.settled_size_digits() : std::nullopt;
    for (const auto& slice : slices) {
      hashes_[slice.size_digits].Update(slice.bytes);
      if (file_reading == slice.size_digits) save_->Write(slice.bytes);
    }
  }

  Ending ResetNow() {
    PrintLine(label_ + "resetting after " + std::to_string(decoder_.settled_image_bytes()) +
              " image bytes");
    return Ending::kResetByService;
  }

  // Reads nothing more; waits for the client to close or the service to stop.
  Ending Stall() {
    PrintLine(label_ + "stalling after " + std::to_string(decoder_.settled_image_bytes()) +
              " image bytes");
    for (;;) {
      if (Stopping()) return Ending::kStopped;
      short hang_up = POLLHUP;
#ifdef POLLRDHUP
      hang_up |= POLLRDHUP;
#endif
      pollfd entry{fd_, hang_up, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(kTick.count()));
      if (ready > 0 && (entry.revents & (hang_up | POLLERR)) != 0) return Ending::kClosedByClient;
    }
  }

  void Close(bool abort) {
    if (abort) {
      const linger reset{1, 0};  // close with RST, as a crashing instrument would
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd_);
    fd_ = -1;
  }

  void Report(Ending ending) {
    const UploadSummary summary = decoder_.Finish();
    std::string line = label_ + peer_;
    if (summary.verdict == UploadVerdict::kNoSize) {
      line += " announced - received -";
    } else {
      line += " announced " + std::to_string(summary.announced) + " received " +
              std::to_string(summary.received);
    }
    std::string saved;
    if (summary.verdict == UploadVerdict::kComplete) {
      line += " sha256 " + Sha256::Hex(hashes_[summary.size_digits].Finish());
      if (save_ != nullptr) saved = " " + save_->Publish(SavePrefix(summary.size_digits));
    } else {
      line += " sha256 -";
      if (save_ != nullptr) save_->Discard();
    }
    PrintLine(line + " " + VerdictText(summary.verdict) + EndingNote(ending) + saved);
  }

  // What the incoming file lacks in front when the image turned out to start with digits.
  std::string_view SavePrefix(std::size_t size_digits) const {
    const std::size_t file_start =
        decoder_.settled_size_digits().value_or(static_cast<std::size_t>(decoder_.stream_bytes()));
    return decoder_.head().substr(size_digits, file_start - size_digits);
  }

  const ServiceOptions& options_;
  int fd_;
  std::string label_;
  std::string peer_;
  SaveArea* save_;
  std::span<char> buffer_;
  UploadDecoder decoder_;
  std::array<Sha256, UploadDecoder::kMaxSizeDigits + 1> hashes_;  // by reading
};

int OpenListener(const ServiceOptions& options, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(options.listen_address);
  local.sin_port = htons(options.port);
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  port = ntohs(local.sin_port);
  SetReceiveTick(fd);  // accept wakes every tick too
  return fd;
}

}  // namespace

int RunUpgradeService(const ServiceOptions& options) {
  InstallStopHandlers();
  std::optional<SaveArea> save;
  if (options.save_dir) {
    std::string error;
    save.emplace(*options.save_dir);
    if (!save->Usable(error)) {
      std::fprintf(stderr, "tolvane-instrument: %s\n", error.c_str());
      return 1;
    }
  }

  std::uint16_t port = 0;
  const int listener = OpenListener(options, port);
  if (listener < 0) {
    std::fprintf(stderr, "tolvane-instrument: cannot listen on %s: %s\n",
                 AddressText(options.listen_address, options.port).c_str(), std::strerror(errno));
    return 1;
  }
  PrintLine("listening on " + AddressText(options.listen_address, port));

  const auto buffer = std::make_unique<char[]>(kReadBufferSize);
  unsigned long served = 0;
  while (!Stopping() && (options.count == 0 || served < options.count)) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // A tick, a signal or a client gone before it was taken; anything else, such as running
      // out of descriptors, is waited out.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        SleepUntil(Clock::now() + kTick);
      }
      continue;
    }
    ++served;
    Session(options, fd, served, AddressText(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)),
            save ? &*save : nullptr, {buffer.get(), kReadBufferSize})
        .Serve();
  }
  ::close(listener);
  if (Stopping()) PrintLine("stopped; connections served: " + std::to_string(served));
  return 0;
}

}  // namespace tolvane
