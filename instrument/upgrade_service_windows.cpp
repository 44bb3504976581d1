// The upgrade service on Windows Sockets 2. One thread, as on POSIX; every wait is a select of
// one tick so that Ctrl-C and the idle limit are noticed while nothing arrives.
#include <winsock2.h>  // brings windows.h too

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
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

// Set by the console's control handler, which runs on a thread of its own.
std::atomic<bool> stop_requested{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      stop_requested = true;
      return TRUE;
    default:
      return FALSE;
  }
}

bool Stopping() {
  return stop_requested;
}

void InstallStopHandlers() {
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// The system's text for a Windows or Windows Sockets error number, without its line end.
std::string ErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return result;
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

// True when the socket has something to read (data, a close or a reset) within one tick.
bool ReadableWithinTick(SOCKET socket) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval tick{0, static_cast<long>(std::chrono::microseconds(kTick).count())};
  return ::select(0, &readable, nullptr, nullptr, &tick) > 0;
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

// Where complete images are stored: a file of our own while the image comes in, published under
// the first free name upgrade-N.bin once it is known to be complete. Names never come from the
// network, and an existing file is never replaced (CREATE_NEW, and a move without replacing).
class SaveArea {
 public:
  explicit SaveArea(std::string dir) : dir_(std::move(dir)) {}

  // Checks once, before the first connection, that files can be made in the folder.
  bool Usable(std::string& error) {
    if (!Begin()) {
      error = "cannot store images in " + dir_ + ": " + failure_;
      return false;
    }
    Discard();
    return true;
  }

  // Starts a new incoming image; false (with the reason in failure_) when no file can be made.
  bool Begin() {
    Discard();
    failure_.clear();
    for (int attempt = 0; attempt < 100 && file_ == INVALID_HANDLE_VALUE; ++attempt) {
      incoming_path_ = dir_ + "\\.upgrade-incoming-" + std::to_string(::GetCurrentProcessId()) +
                       "-" + std::to_string(next_incoming_++);
      file_ = ::CreateFileA(incoming_path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file_ == INVALID_HANDLE_VALUE && !NameTaken(::GetLastError())) break;
    }
    if (file_ == INVALID_HANDLE_VALUE) failure_ = ErrorText(::GetLastError());
    return file_ != INVALID_HANDLE_VALUE;
  }

  const std::string& failure() const { return failure_; }

  void Write(std::span<const char> bytes) {
    if (file_ != INVALID_HANDLE_VALUE && failure_.empty() && !WriteAll(file_, bytes)) {
      failure_ = ErrorText(::GetLastError());
    }
  }

  // Publishes the incoming file with `prefix` in front of it; the path, or an explanation.
  std::string Publish(std::string_view prefix) {
    std::string result = failure_.empty() ? PublishIncoming(prefix) : "not saved: " + failure_;
    Discard();
    return result;
  }

  void Discard() {
    if (file_ == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(file_);
    ::DeleteFileA(incoming_path_.c_str());
    file_ = INVALID_HANDLE_VALUE;
  }

  ~SaveArea() { Discard(); }

 private:
  static bool NameTaken(DWORD error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
  }

  std::string PublishIncoming(std::string_view prefix) {
    for (;; ++next_number_) {
      const std::string path = dir_ + "\\upgrade-" + std::to_string(next_number_) + ".bin";
      if (prefix.empty()) {
        // The usual case: the incoming file is the image; give it its name without copying.
        ::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        if (::MoveFileExA(incoming_path_.c_str(), path.c_str(), 0)) return Saved(path);
        const DWORD error = ::GetLastError();
        if (NameTaken(error)) {
          // Open it again so that the next name can be tried the same way.
          file_ = ::CreateFileA(incoming_path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          if (file_ != INVALID_HANDLE_VALUE) continue;
        }
        ::DeleteFileA(incoming_path_.c_str());
        return "not saved: " + ErrorText(error);
      }
      // The image began with digits that were read as part of the size at first: write them,
      // then the rest.
      const HANDLE out = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
      if (out == INVALID_HANDLE_VALUE && NameTaken(::GetLastError())) continue;
      if (out == INVALID_HANDLE_VALUE) return "not saved: " + ErrorText(::GetLastError());
      const bool copied = WriteAll(out, prefix) && CopyIncoming(out);
      const DWORD error = ::GetLastError();
      if (!::CloseHandle(out) || !copied) {
        ::DeleteFileA(path.c_str());
        return "not saved: " + ErrorText(copied ? ::GetLastError() : error);
      }
      return Saved(path);
    }
  }

  std::string Saved(const std::string& path) {
    ++next_number_;
    return "saved " + path;
  }

  static bool WriteAll(HANDLE file, std::span<const char> bytes) {
    while (!bytes.empty()) {
      const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file, bytes.data(), wanted, &written, nullptr) || written == 0) {
        return false;
      }
      bytes = bytes.subspan(written);
    }
    return true;
  }

  bool CopyIncoming(HANDLE out) {
    if (::SetFilePointer(file_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
    std::array<char, 65536> buffer;
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(file_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return false;
      }
      if (got == 0) return true;
      if (!WriteAll(out, {buffer.data(), got})) return false;
    }
  }

  std::string dir_;
  std::string incoming_path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::string failure_;
  unsigned long next_number_ = 1;
  unsigned long next_incoming_ = 1;
};

// One upgrade connection from accept to close.
class Session {
 public:
  Session(const ServiceOptions& options, SOCKET socket, unsigned long number, std::string peer,
          SaveArea* save, std::span<char> buffer)
      : options_(options),
        socket_(socket),
        // '[' rather than "[": mingw's GCC 12 warns wrongly about a one-letter literal + string.
        label_('[' + std::to_string(number) + "] "),
        peer_(std::move(peer)),
        save_(save),
        buffer_(buffer) {}

  void Serve() {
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
      ::send(socket_, options_.reply.data(), static_cast<int>(options_.reply.size()), 0);
    }
    if (save_ != nullptr && !save_->Begin()) {
      PrintLine(label_ + "cannot store the image: " + save_->failure());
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
      if (ReadableWithinTick(socket_)) {
        const int received = ::recv(socket_, buffer_.data(),
                                    static_cast<int>(std::min<std::size_t>(wanted, INT_MAX)), 0);
        if (received > 0) {
          got = static_cast<std::size_t>(received);
          return Read::kData;
        }
        if (received == 0) return Read::kClosed;
        const int error = ::WSAGetLastError();
        if (error == WSAECONNRESET) return Read::kReset;
        if (error != WSAEWOULDBLOCK && error != WSAEINTR) return Read::kFailed;
      }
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

  // Reads nothing more; waits for the client to close or the service to stop. Windows reports a
  // closed or reset connection as POLLHUP or POLLERR whatever was asked for.
  Ending Stall() {
    PrintLine(label_ + "stalling after " + std::to_string(decoder_.settled_image_bytes()) +
              " image bytes");
    for (;;) {
      if (Stopping()) return Ending::kStopped;
      WSAPOLLFD entry{socket_, 0, 0};
      const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(kTick.count()));
      if (ready > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0) return Ending::kClosedByClient;
    }
  }

  void Close(bool abort) {
    if (abort) {
      const linger reset{1, 0};  // close with RST, as a crashing instrument would
      ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                   sizeof reset);
    }
    ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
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
      if (save_ != nullptr) saved = ' ' + save_->Publish(SavePrefix(summary.size_digits));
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
  SOCKET socket_;
  std::string label_;
  std::string peer_;
  SaveArea* save_;
  std::span<char> buffer_;
  UploadDecoder decoder_;
  std::array<Sha256, UploadDecoder::kMaxSizeDigits + 1> hashes_;  // by reading
};

// No SO_REUSEADDR here: on Windows it would let a second program take a port in use.
SOCKET OpenListener(const ServiceOptions& options, std::uint16_t& port) {
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(options.listen_address);
  local.sin_port = htons(options.port);
  int length = sizeof local;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(listener);
    ::WSASetLastError(error);
    return INVALID_SOCKET;
  }
  port = ntohs(local.sin_port);
  return listener;
}

}  // namespace

int RunUpgradeService(const ServiceOptions& options) {
  WSADATA data{};
  if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
    std::fprintf(stderr, "tolvane-instrument: cannot start Windows Sockets: %s\n",
                 ErrorText(static_cast<DWORD>(error)).c_str());
    return 1;
  }
  InstallStopHandlers();
  std::optional<SaveArea> save;
  if (options.save_dir) {
    std::string error;
    save.emplace(*options.save_dir);
    if (!save->Usable(error)) {
      std::fprintf(stderr, "tolvane-instrument: %s\n", error.c_str());
      ::WSACleanup();
      return 1;
    }
  }

  std::uint16_t port = 0;
  const SOCKET listener = OpenListener(options, port);
  if (listener == INVALID_SOCKET) {
    std::fprintf(stderr, "tolvane-instrument: cannot listen on %s: %s\n",
                 AddressText(options.listen_address, options.port).c_str(),
                 ErrorText(static_cast<DWORD>(::WSAGetLastError())).c_str());
    ::WSACleanup();
    return 1;
  }
  PrintLine("listening on " + AddressText(options.listen_address, port));

  const auto buffer = std::make_unique<char[]>(kReadBufferSize);
  unsigned long served = 0;
  while (!Stopping() && (options.count == 0 || served < options.count)) {
    if (!ReadableWithinTick(listener)) continue;  // a tick: look at Ctrl-C again
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOCKET socket = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (socket == INVALID_SOCKET) {
      // A client gone before it was taken; anything else, such as running out of buffers, is
      // waited out.
      if (::WSAGetLastError() != WSAECONNRESET) SleepUntil(Clock::now() + kTick);
      continue;
    }
    ++served;
    Session(options, socket, served, AddressText(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)),
            save ? &*save : nullptr, {buffer.get(), kReadBufferSize})
        .Serve();
  }
  ::closesocket(listener);
  ::WSACleanup();
  if (Stopping()) PrintLine("stopped; connections served: " + std::to_string(served));
  return 0;
}

}  // namespace tolvane
