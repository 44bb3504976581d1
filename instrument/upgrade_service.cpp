// The simulated upgrade service. The main thread accepts; each upgrade runs on a thread of its own,
// up to --parallel of them, and a client beyond them is turned away at once. Every wait lasts at
// most a tick so that Ctrl-C and the time limits are noticed even when a signal lands just before
// a call. The sockets are the engine's; the other system calls are in service_platform_posix.cpp
// and service_platform_windows.cpp.
#include "upgrade_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "digest/sha256_digest.h"
#include "engine/socket_layer.h"
#include "service_platform.h"
#include "upload_decoder.h"

namespace tolvane {
namespace {

namespace platform = service_platform;
using Clock = std::chrono::steady_clock;

// Every wait lasts at most this long, so that Ctrl-C and the idle limit are noticed.
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr std::size_t kReadBufferSize = 256 * 1024;

bool Stopping() {
  return platform::StopRequested();
}

// How a send or an accept learns that the client has reset the connection (a receive sees only
// kConnectionReset).
bool IsReset(SocketError error) {
  return error == SocketError::kConnectionReset || error == SocketError::kConnectionAborted;
}

// Answers `reply` and closes, having read what arrived already, so that the close is no reset.
void TurnAway(SocketHandle connection, std::string_view reply) {
  SocketLayer& sockets = PlatformSocketLayer();
  sockets.Send(connection, reply);
  ShutdownSend(connection);
  if (WaitReadable(connection, std::chrono::milliseconds(0))) {
    char request[64];
    sockets.Receive(connection, request, {});
  }
  CloseSocket(connection);
}

// Every line goes to standard output while it can be written there, and to the --log file.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (log_ != nullptr) std::fclose(log_);
  }

  bool OpenLog(const std::string& path) {
    log_ = std::fopen(path.c_str(), "ab");
    log_path_ = path;
    return log_ != nullptr;
  }

  // One whole line at once, so that whoever reads it sees it while we wait; a line from one
  // connection never cuts into another's. A log that takes no more lines is said once on
  // standard error, and the service goes on.
  void Line(std::string line) {
    line += '\n';
    const std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (log_ == nullptr || log_failed_) return;
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), log_) != line.size() || std::fflush(log_) != 0) {
      log_failed_ = true;
      std::fprintf(stderr, "tolvane-instrument: cannot write the log %s: %s\n", log_path_.c_str(),
                   errno != 0 ? std::strerror(errno) : "unknown error");
    }
  }

  // Whether every line reached the log.
  bool LogWhole() {
    const std::lock_guard lock(mutex_);
    return !log_failed_;
  }

 private:
  std::mutex mutex_;
  std::FILE* log_ = nullptr;
  std::string log_path_;
  bool log_failed_ = false;
};

std::string AddressText(Endpoint endpoint) {
  const std::uint32_t address = endpoint.address;
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF) + ":" +
         std::to_string(endpoint.port);
}

// How a connection ended, as the line tells it.
enum class Ending {
  kClosedByClient,
  kResetByClient,
  kIdle,
  kRequestTimeout,
  kConnectionTimeout,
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
    case Ending::kRequestTimeout:
      return " (request time-out)";
    case Ending::kConnectionTimeout:
      return " (connection time-out)";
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

// Where complete images are stored. Each connection receives into an incoming file of its own
// (unnamed where the system allows it), published under the first free name upgrade-N.bin once
// the image is known to be complete. Names never come from the network, and an existing file is
// never replaced.
class SaveFolder {
 public:
  explicit SaveFolder(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Checks once, before the first connection, that files can be made in the folder.
  bool Usable(std::string& error) const {
    platform::IncomingFile probe;
    std::string reason;
    if (!probe.Create(dir_, reason)) {
      error = "cannot store images in " + dir_ + ": " + reason;
      return false;
    }
    return true;
  }

  // Publishes `incoming` with `prefix` in front of it (the image began with digits that were read
  // as part of the size at first); the path, or an explanation. `incoming` is gone afterwards.
  std::string Publish(platform::IncomingFile& incoming, std::string_view prefix) {
    std::string error;
    platform::IncomingFile whole;
    if (!prefix.empty()) {
      // Built apart, so that no name ever shows a part of it.
      if (!whole.Create(dir_, error) || !whole.Write(prefix, error) ||
          !whole.AppendCopyOf(incoming, error)) {
        incoming.Discard();
        return "not saved: " + error;
      }
      incoming.Discard();
    }
    platform::IncomingFile& image = prefix.empty() ? incoming : whole;
    std::string result = PublishUnderFreeName(image);
    image.Discard();
    return result;
  }

 private:
  std::string PublishUnderFreeName(platform::IncomingFile& image) {
    const std::lock_guard lock(mutex_);
    for (;; ++next_number_) {
      const std::string path =
          dir_ + platform::kPathSeparator + "upgrade-" + std::to_string(next_number_) + ".bin";
      std::string error;
      switch (image.PublishAs(path, error)) {
        case platform::IncomingFile::Published::kDone:
          ++next_number_;
          return "saved " + path;
        case platform::IncomingFile::Published::kNameTaken:
          continue;
        case platform::IncomingFile::Published::kFailed:
          return "not saved: " + error;
      }
    }
  }

  std::string dir_;
  std::mutex mutex_;
  unsigned long next_number_ = 1;
};

// One upgrade connection from accept to close.
class Session {
 public:
  Session(const ServiceOptions& options, Output& output, SaveFolder* save, SocketHandle socket,
          std::string label, std::string peer)
      : options_(options),
        output_(output),
        save_(save),
        socket_(socket),
        label_(std::move(label)),
        peer_(std::move(peer)),
        request_deadline_(Deadline(options.request_timeout)),
        connection_deadline_(Deadline(options.connection_timeout)),
        buffer_(std::make_unique<char[]>(kReadBufferSize)) {}

  // Serves the connection to its end and closes it; the line that reports it.
  std::string Serve() {
    std::string request;
    const Ending request_ending = ReadRequest(request);
    if (request != kRequest) {
      Close(false);
      return label_ + peer_ + " announced - received - sha256 - not a request \"" +
             EscapeBytes(request) + "\"" + EndingNote(request_ending);
    }

    if (options_.close_at_once) {
      Close(false);
      return Report(Ending::kClosedByService);
    }
    if (options_.silent) {
      output_.Line(label_ + "not answering");
    } else if (!options_.reply.empty() &&
               IsReset(PlatformSocketLayer().Send(socket_, options_.reply).error)) {
      // One send call, as the instrument answers. A reset seen here is seen by no receive.
      Close(false);
      return Report(Ending::kResetByClient);
    }
    if (save_ != nullptr) {
      if (std::string error; !incoming_.Create(save_->dir(), error)) {
        save_failure_ = error;
        output_.Line(label_ + "cannot store the image: " + error);
      }
    }
    const Ending ending = ReceiveUpload();
    Close(ending == Ending::kResetByService || ending == Ending::kStopped);
    return Report(ending);
  }

 private:
  static Clock::time_point Deadline(std::chrono::milliseconds limit) {
    return limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  }

  // The limit that ends the connection now, if any. The request limit only holds until the
  // request is in.
  std::optional<Ending> LimitReached(Clock::time_point quiet_since, bool idle_applies) const {
    const auto now = Clock::now();
    if (Stopping()) return Ending::kStopped;
    if (!request_read_ && now >= request_deadline_) return Ending::kRequestTimeout;
    if (now >= connection_deadline_) return Ending::kConnectionTimeout;
    if (idle_applies && options_.idle_timeout.count() > 0 &&
        now - quiet_since >= options_.idle_timeout) {
      return Ending::kIdle;
    }
    return std::nullopt;
  }

  // One receive call's worth, waking every tick to look at Ctrl-C and the limits. None when
  // `got` bytes came; otherwise how the connection ends.
  std::optional<Ending> ReceiveSome(std::size_t wanted, std::size_t& got, bool idle_applies) {
    const auto quiet_since = Clock::now();
    for (;;) {
      if (const auto limit = LimitReached(quiet_since, idle_applies)) return limit;
      if (!WaitReadable(socket_, kTick)) continue;
      const auto received = PlatformSocketLayer().Receive(socket_, {buffer_.get(), wanted}, {});
      if (received.ok() && received.value > 0) {
        got = received.value;
        return std::nullopt;
      }
      if (received.ok()) return Ending::kClosedByClient;
      return received.error == SocketError::kConnectionReset ? Ending::kResetByClient
                                                             : Ending::kFailed;
    }
  }

  // Sleeps until `until`, in ticks; how the connection ends if a limit comes first.
  std::optional<Ending> SleepUntil(Clock::time_point until) const {
    const auto quiet_since = Clock::now();
    while (Clock::now() < until) {
      if (const auto limit = LimitReached(quiet_since, false)) return limit;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), kTick));
    }
    return LimitReached(quiet_since, false);
  }

  // Reads up to the length of "REQUEST", so that nothing after it is taken here.
  Ending ReadRequest(std::string& request) {
    while (request.size() < kRequest.size()) {
      std::size_t got = 0;
      if (const auto ending = ReceiveSome(kRequest.size() - request.size(), got, true)) {
        return *ending;
      }
      request.append(buffer_.get(), got);
      if (!kRequest.starts_with(request)) break;  // garbage: no need to wait for more of it
    }
    request_read_ = true;
    return Ending::kClosedByClient;
  }

  // The size digits and the image, until the client closes or a fault option ends it.
  Ending ReceiveUpload() {
    const auto started = Clock::now();
    std::uint64_t consumed = 0;
    const std::optional<std::uint64_t> limit =
        options_.reset_after ? options_.reset_after : options_.stall_after;
    for (;;) {
      std::size_t wanted = kReadBufferSize;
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
        if (const auto ending = SleepUntil(due)) return *ending;
      }

      std::size_t got = 0;
      if (const auto ending = ReceiveSome(wanted, got, !options_.silent)) return *ending;
      consumed += got;
      Take({buffer_.get(), got});
    }
  }

  void Take(std::span<const char> bytes) {
    const auto slices = decoder_.Feed(bytes);
    // The incoming file holds the image under the reading that takes every leading digit as the
    // size; that reading's first image bytes come in the call that settles it.
    const auto file_reading = incoming_.is_open() ? decoder_.settled_size_digits() : std::nullopt;
    for (const auto& slice : slices) {
      hashes_[slice.size_digits].Update(slice.bytes);
      if (file_reading == slice.size_digits && save_failure_.empty()) {
        incoming_.Write(slice.bytes, save_failure_);
      }
    }
  }

  Ending ResetNow() {
    output_.Line(label_ + "resetting after " + std::to_string(decoder_.settled_image_bytes()) +
                 " image bytes");
    return Ending::kResetByService;
  }

  // Reads nothing more; waits for the client to close or go, or a limit.
  Ending Stall() {
    output_.Line(label_ + "stalling after " + std::to_string(decoder_.settled_image_bytes()) +
                 " image bytes");
    // A client that closes with bytes still unsent queues its close behind them, where it is never
    // seen. One byte from us makes its system answer with a reset once it has closed or died.
    PlatformSocketLayer().Send(socket_, std::string_view("", 1));
    const auto quiet_since = Clock::now();
    for (;;) {
      if (const auto limit = LimitReached(quiet_since, false)) return *limit;
      switch (WaitForHangUp(socket_, kTick)) {
        case HangUp::kReset:
          return Ending::kResetByClient;
        case HangUp::kClosed:
          return Ending::kClosedByClient;
        case HangUp::kNone:
          break;
      }
    }
  }

  // With `abort`, closes with RST, as a crashing instrument would.
  void Close(bool abort) {
    CloseSocket(socket_, abort);
    socket_ = kNoSocket;
  }

  std::string Report(Ending ending) {
    const UploadSummary summary = decoder_.Finish();
    std::string line = label_ + peer_;
    if (summary.verdict == UploadVerdict::kNoSize) {
      line += " announced - received -";
    } else {
      line += " announced " + decoder_.AnnouncedText(summary) + " received " +
              std::to_string(summary.received);
    }
    std::string saved;
    if (summary.verdict == UploadVerdict::kComplete) {
      line += " sha256 " + hashes_[summary.size_digits].Finish();
      if (save_ != nullptr) {
        saved = ' ' + (save_failure_.empty()
                           ? save_->Publish(incoming_, SavePrefix(summary.size_digits))
                           : "not saved: " + save_failure_);
      }
    } else {
      line += " sha256 -";
    }
    incoming_.Discard();
    return line + " " + VerdictText(summary.verdict) + EndingNote(ending) + saved;
  }

  // What the incoming file lacks in front when the image turned out to start with digits.
  std::string_view SavePrefix(std::size_t size_digits) const {
    const std::size_t file_start =
        decoder_.settled_size_digits().value_or(static_cast<std::size_t>(decoder_.stream_bytes()));
    return decoder_.head().substr(size_digits, file_start - size_digits);
  }

  const ServiceOptions& options_;
  Output& output_;
  SaveFolder* save_;
  SocketHandle socket_;
  std::string label_;
  std::string peer_;
  Clock::time_point request_deadline_;
  Clock::time_point connection_deadline_;
  bool request_read_ = false;
  std::unique_ptr<char[]> buffer_;
  UploadDecoder decoder_;
  std::array<Sha256Digest, UploadDecoder::kMaxSizeDigits + 1> hashes_;  // by reading
  platform::IncomingFile incoming_;
  std::string save_failure_;
};

// The threads that serve upgrades, at most `limit` at once.
class SessionThreads {
 public:
  explicit SessionThreads(unsigned limit) : limit_(limit) {}
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads() { JoinAll(); }

  // Runs `serve` on a thread of its own, which prints the line it returns; false when `limit`
  // of them run already. The slot is free again before the line is printed, so that a client
  // that reads the line and connects again is served.
  template <typename Serve>
  bool TryStart(Serve serve, Output& output) {
    if (running_ >= limit_) return false;
    JoinFinished();
    Entry& entry = entries_.emplace_back();
    ++running_;
    try {
      entry.thread = std::thread([this, &entry, &output, serve = std::move(serve)]() mutable {
        std::string line = serve();
        --running_;
        output.Line(std::move(line));
        entry.finished = true;
      });
    } catch (const std::system_error&) {  // no thread to be had: as busy as can be
      --running_;
      entries_.pop_back();
      return false;
    }
    return true;
  }

  void JoinAll() {
    for (Entry& entry : entries_) entry.thread.join();
    entries_.clear();
  }

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void JoinFinished() {
    entries_.remove_if([](Entry& entry) {
      if (!entry.finished) return false;
      entry.thread.join();
      return true;
    });
  }

  const unsigned limit_;
  std::atomic<unsigned> running_{0};
  std::list<Entry> entries_;  // a list: a running thread holds a reference to its entry
};

}  // namespace

int RunUpgradeService(const ServiceOptions& options) {
  if (const std::error_code error = PlatformSocketLayer().Start()) {
    std::fprintf(stderr, "tolvane-instrument: cannot start Windows Sockets: %s\n",
                 error.message().c_str());
    return 1;
  }
  platform::InstallStopHandlers();
  Output output;
  if (options.log_file && !output.OpenLog(*options.log_file)) {
    std::fprintf(stderr, "tolvane-instrument: cannot open the log %s: %s\n",
                 options.log_file->c_str(), std::strerror(errno));
    return 1;
  }
  std::optional<SaveFolder> save;
  std::vector<std::string> stale;
  if (options.save_dir) {
    // Left by a service that was killed while an image came in, where files cannot be unnamed.
    stale = platform::RemoveStaleIncoming(*options.save_dir);
    std::string error;
    save.emplace(*options.save_dir);
    if (!save->Usable(error)) {
      std::fprintf(stderr, "tolvane-instrument: %s\n", error.c_str());
      return 1;
    }
  }

  const Endpoint at{options.listen_address, options.port};
  std::error_code listen_error;
  const SocketHandle listener = Listen(at, kLongestBacklog, listen_error);
  if (listener == kNoSocket) {
    std::fprintf(stderr, "tolvane-instrument: cannot listen on %s: %s\n", AddressText(at).c_str(),
                 listen_error.message().c_str());
    return 1;
  }
  output.Line("listening on " + AddressText({at.address, LocalEndpoint(listener).port}));
  for (const auto& path : stale) output.Line("removed a half-received image: " + path);

  SessionThreads sessions(options.parallel);
  unsigned long served = 0;
  while (!Stopping() && (options.count == 0 || served < options.count)) {
    if (!WaitReadable(listener, kTick)) continue;  // look at Ctrl-C again
    Endpoint peer_endpoint;
    std::error_code accept_error;
    const SocketHandle connection = Accept(listener, peer_endpoint, accept_error);
    if (connection == kNoSocket) {
      // A client that left before it was taken is no matter; anything else, such as running out
      // of descriptors, is waited out.
      if (!IsReset(SocketErrorFromPlatform(accept_error.value()))) {
        std::this_thread::sleep_for(kTick);
      }
      continue;
    }
    ++served;
    // '[' rather than "[": mingw's GCC 12 warns wrongly about a one-letter literal + string.
    std::string label = '[' + std::to_string(served) + "] ";
    std::string peer = AddressText(peer_endpoint);
    const bool started = sessions.TryStart(
        [&options, &output, &save, connection, label, peer] {
          return Session(options, output, save ? &*save : nullptr, connection, label, peer).Serve();
        },
        output);
    if (!started) {
      // An instrument flashes one image at a time: a client that would wait is told so at once.
      TurnAway(connection, kBusyReply);
      output.Line(label + peer + " announced - received - sha256 - busy (turned away)");
    }
  }
  CloseSocket(listener);
  sessions.JoinAll();
  if (Stopping()) output.Line("stopped; connections served: " + std::to_string(served));
  return output.LogWhole() ? 0 : 1;
}

}  // namespace tolvane
