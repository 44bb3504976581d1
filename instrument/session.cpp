#include "instrument/session.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "digest/sha256_digest.h"
#include "engine/socket_listening.h"
#include "instrument/upload_decoder.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferSize = 256 * 1024;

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
  kClosedUnread,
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
    case Ending::kClosedUnread:
      return " (closed by the service, the rest unread)";
    case Ending::kFailed:
      return " (receive failed)";
  }
  return "";
}

// One upgrade connection from accept to close.
class Session {
 public:
  Session(const ServiceOptions& options, ServiceOutput& output, SaveFolder* save,
          SocketHandle socket, std::string label, std::string peer, SessionHooks* hooks)
      : options_(options),
        output_(output),
        save_(save),
        socket_(socket),
        label_(std::move(label)),
        peer_(std::move(peer)),
        hooks_(hooks),
        request_deadline_(Deadline(options.request_timeout)),
        connection_deadline_(Deadline(options.connection_timeout)),
        buffer_(std::make_unique<char[]>(kReadBufferSize)) {}

  // Serves the connection to its end and closes it; the line that reports it.
  std::string Serve() {
    std::string request;
    const Ending request_ending = ReadRequest(request);
    if (hooks_ != nullptr) hooks_->Requested(request);
    if (request != kRequest) {
      Close(false);
      return label_ + "from " + peer_ + " announced - received - sha256 - not a request \"" +
             EscapeBytes(request) + "\"" + EndingNote(request_ending);
    }

    if (faults_.close_at_once) {
      Close(false);
      return Report(Ending::kClosedByService);
    }
    if (faults_.silent) {
      output_.Line(label_ + "not answering");
    } else if (const std::string_view reply = ReplyAtFirst();
               !reply.empty() && IsReset(PlatformSocketLayer().Send(socket_, reply).error)) {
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
    if (hooks_ != nullptr) hooks_->UploadEnded(socket_, ending == Ending::kResetByClient);
    Close(ending == Ending::kResetByService || ending == Ending::kStopped);
    return Report(ending);
  }

 private:
  // The reply, or the share of it that the hooks let go out at first.
  std::string_view ReplyAtFirst() const {
    const std::string_view reply = faults_.reply;
    return hooks_ != nullptr ? reply.substr(0, hooks_->ReplyPart(reply)) : reply;
  }

  static Clock::time_point Deadline(std::chrono::milliseconds limit) {
    return limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  }

  // The limit that ends the connection now, if any. The request limit only holds until the
  // request is in.
  std::optional<Ending> LimitReached(Clock::time_point quiet_since, bool idle_applies) const {
    const auto now = Clock::now();
    if (service_platform::StopRequested()) return Ending::kStopped;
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

  // The size digits and the image, until the client closes or a fault option ends it. Resets and
  // stalls count image bytes, known once the size digits have settled.
  Ending ReceiveUpload() {
    const auto started = Clock::now();
    std::uint64_t consumed = 0;
    for (;;) {
      const auto counted = decoder_.settled_size_digits()
                               ? std::optional(decoder_.settled_image_bytes())
                               : std::nullopt;
      const FaultPlan::Read next = faults_.Next(counted, consumed, started, kReadBufferSize);
      if (next.then == FaultPlan::Read::Then::kReset) return ResetNow();
      if (next.then == FaultPlan::Read::Then::kStall) return Stall();
      if (next.then == FaultPlan::Read::Then::kClose) return CloseUnread();
      if (faults_.rate) {
        if (const auto ending = SleepUntil(next.not_before)) return *ending;
      }
      std::size_t got = 0;
      if (const auto ending = ReceiveSome(next.at_most, got, !faults_.silent)) return *ending;
      consumed += got;
      if (hooks_ != nullptr) hooks_->Received(socket_, {buffer_.get(), got});
      Take({buffer_.get(), got}, got == next.at_most);
    }
  }

  // `capped`: the receive filled all the room it had, so more may have been waiting. What is
  // image under the settled reading is hashed and kept: a complete upload is complete under it.
  void Take(std::span<const char> bytes, bool capped) {
    const std::span<const char> image = decoder_.Feed(bytes, capped);
    hash_.Update(image);
    if (incoming_.is_open() && save_failure_.empty()) incoming_.Write(image, save_failure_);
  }

  Ending ResetNow() {
    output_.Line(label_ + "resetting after " + std::to_string(decoder_.settled_image_bytes()) +
                 " image bytes");
    return Ending::kResetByService;
  }

  // Our end of the stream, then nothing more read: the close after the hold, with the client's
  // bytes unread, reaches the client as a reset.
  Ending CloseUnread() {
    output_.Line(label_ + "closing after " + std::to_string(decoder_.settled_image_bytes()) +
                 " image bytes");
    ShutdownSend(socket_);
    if (const auto ending = SleepUntil(Clock::now() + FaultPlan::kCloseHold)) return *ending;
    return Ending::kClosedUnread;
  }

  // Reads nothing more; waits for the client to close or go, or a limit.
  Ending Stall() {
    output_.Line(label_ + "stalling after " + std::to_string(decoder_.settled_image_bytes()) +
                 " image bytes");
    // A client that closes with bytes still unsent queues its close behind them, where it is never
    // seen. One byte from us makes its system answer with a reset once it has closed or died.
    if (hooks_ == nullptr || hooks_->StallSendsAByte()) {
      PlatformSocketLayer().Send(socket_, std::string_view("", 1));
    }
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
    std::string line = label_ + "from " + peer_ + " announced " + decoder_.AnnouncedText(summary) +
                       " received " + decoder_.ReceivedText(summary);
    std::string saved;
    if (summary.verdict == UploadVerdict::kComplete) {
      line += " sha256 " + hash_.Finish();
      if (save_ != nullptr) {
        saved = ' ' +
                (save_failure_.empty() ? save_->Publish(incoming_) : "not saved: " + save_failure_);
      }
    } else {
      line += " sha256 -";
    }
    incoming_.Discard();
    return line + " " + VerdictText(summary.verdict) + EndingNote(ending) + saved;
  }

  const ServiceOptions& options_;
  ServiceOutput& output_;
  const FaultPlan& faults_ = options_.faults;
  SaveFolder* save_;
  SocketHandle socket_;
  std::string label_;
  std::string peer_;
  SessionHooks* hooks_;
  Clock::time_point request_deadline_;
  Clock::time_point connection_deadline_;
  bool request_read_ = false;
  std::unique_ptr<char[]> buffer_;
  UploadDecoder decoder_;
  Sha256Digest hash_;  // of the image under the settled reading
  service_platform::IncomingFile incoming_;
  std::string save_failure_;
};

}  // namespace

std::string ServeUpgrade(const ServiceOptions& options, ServiceOutput& output, SaveFolder* save,
                         SocketHandle socket, std::string label, std::string peer,
                         SessionHooks* hooks) {
  return Session(options, output, save, socket, std::move(label), std::move(peer), hooks).Serve();
}

}  // namespace tolvane
