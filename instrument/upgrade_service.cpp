// The simulated upgrade service. One thread; every wait lasts at most a tick so that Ctrl-C and
// the idle limit are noticed even when a signal lands just before a call. The system calls are in
// service_platform_posix.cpp and service_platform_windows.cpp.
#include "upgrade_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "service_platform.h"
#include "sha256.h"
#include "upload_decoder.h"

namespace tolvane {
namespace {

namespace platform = service_platform;
using platform::kTick;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferSize = 256 * 1024;

bool Stopping() {
  return platform::StopRequested();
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
    std::string reason;
    if (!incoming_.Create(dir_, reason)) {
      error = "cannot store images in " + dir_ + ": " + reason;
      return false;
    }
    incoming_.Discard();
    return true;
  }

  // Starts a new incoming image; false (with the reason in failure()) when no file can be made.
  bool Begin() {
    Discard();
    failure_.clear();
    return incoming_.Create(dir_, failure_);
  }

  const std::string& failure() const { return failure_; }

  void Write(std::span<const char> bytes) {
    if (incoming_.is_open() && failure_.empty() && !bytes.empty()) {
      incoming_.Write(bytes, failure_);
    }
  }

  // Publishes the incoming file with `prefix` in front of it; the path, or an explanation.
  std::string Publish(std::string_view prefix) {
    std::string result = failure_.empty() ? PublishIncoming(prefix) : "not saved: " + failure_;
    Discard();
    return result;
  }

  void Discard() { incoming_.Discard(); }

 private:
  std::string PublishIncoming(std::string_view prefix) {
    for (;; ++next_number_) {
      const std::string path =
          dir_ + platform::kPathSeparator + "upgrade-" + std::to_string(next_number_) + ".bin";
      std::string error;
      // With a prefix, the image began with digits that were read as part of the size at first.
      switch (incoming_.PublishAs(path, prefix, error)) {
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
  platform::IncomingFile incoming_;
  std::string failure_;
  unsigned long next_number_ = 1;
};

// One upgrade connection from accept to close.
class Session {
 public:
  Session(const ServiceOptions& options, platform::Socket socket, unsigned long number,
          std::string peer, SaveArea* save, std::span<char> buffer)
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
      platform::SendOnce(socket_, options_.reply);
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
      switch (platform::ReceiveWithinTick(socket_, buffer_.first(wanted), got)) {
        case platform::Received::kData:
          return Read::kData;
        case platform::Received::kClosed:
          return Read::kClosed;
        case platform::Received::kReset:
          return Read::kReset;
        case platform::Received::kFailed:
          return Read::kFailed;
        case platform::Received::kNothingYet:
          break;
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

  // Reads nothing more; waits for the client to close or the service to stop.
  Ending Stall() {
    PrintLine(label_ + "stalling after " + std::to_string(decoder_.settled_image_bytes()) +
              " image bytes");
    for (;;) {
      if (Stopping()) return Ending::kStopped;
      if (platform::HangUpWithinTick(socket_)) return Ending::kClosedByClient;
    }
  }

  // With `abort`, closes with RST, as a crashing instrument would.
  void Close(bool abort) {
    platform::CloseSocket(socket_, abort);
    socket_ = platform::kNoSocket;
  }

  void Report(Ending ending) {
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
  platform::Socket socket_;
  std::string label_;
  std::string peer_;
  SaveArea* save_;
  std::span<char> buffer_;
  UploadDecoder decoder_;
  std::array<Sha256, UploadDecoder::kMaxSizeDigits + 1> hashes_;  // by reading
};

// Stops the network on every way out of the service.
class NetworkScope {
 public:
  NetworkScope() = default;
  NetworkScope(const NetworkScope&) = delete;
  NetworkScope& operator=(const NetworkScope&) = delete;
  ~NetworkScope() {
    if (started_) platform::StopNetwork();
  }
  bool Start(std::string& error) { return started_ = platform::StartNetwork(error); }

 private:
  bool started_ = false;
};

}  // namespace

int RunUpgradeService(const ServiceOptions& options) {
  NetworkScope network;
  if (std::string error; !network.Start(error)) {
    std::fprintf(stderr, "tolvane-instrument: %s\n", error.c_str());
    return 1;
  }
  platform::InstallStopHandlers();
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
  std::string listen_error;
  const platform::Socket listener =
      platform::OpenListener(options.listen_address, options.port, port, listen_error);
  if (listener == platform::kNoSocket) {
    std::fprintf(stderr, "tolvane-instrument: cannot listen on %s: %s\n",
                 AddressText(options.listen_address, options.port).c_str(), listen_error.c_str());
    return 1;
  }
  PrintLine("listening on " + AddressText(options.listen_address, port));

  const auto buffer = std::make_unique<char[]>(kReadBufferSize);
  unsigned long served = 0;
  while (!Stopping() && (options.count == 0 || served < options.count)) {
    platform::Socket connection = platform::kNoSocket;
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
    switch (platform::AcceptWithinTick(listener, connection, peer_address, peer_port)) {
      case platform::Accepted::kConnection:
        break;
      case platform::Accepted::kNothingYet:
        continue;  // look at Ctrl-C again
      case platform::Accepted::kFailed:
        SleepUntil(Clock::now() + kTick);  // such as running out of descriptors: wait it out
        continue;
    }
    ++served;
    Session(options, connection, served, AddressText(peer_address, peer_port),
            save ? &*save : nullptr, {buffer.get(), kReadBufferSize})
        .Serve();
  }
  platform::CloseSocket(listener, false);
  if (Stopping()) PrintLine("stopped; connections served: " + std::to_string(served));
  return 0;
}

}  // namespace tolvane
