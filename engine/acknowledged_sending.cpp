#include "engine/acknowledged_sending.h"

#include <algorithm>
#include <array>

namespace tolvane {

bool AcknowledgementClock::Expired(const ConnectionLook& look) noexcept {
  const auto now = time_.Now();
  const std::uint64_t measure = look.acknowledged.value_or(accepted_);
  if (!highest_ || measure > *highest_) {
    highest_ = measure;
    since_ = now;
    return false;
  }
  return limit_ && now - since_ >= *limit_;
}

SocketError SendAll(SocketLayer& sockets, SocketHandle socket, std::span<const char> data,
                    AcknowledgementClock& clock) {
  while (!data.empty()) {
    const auto sent = sockets.Send(socket, data);
    if (sent.ok()) {
      clock.Accepted(sent.value);
      data = data.subspan(sent.value);
      continue;
    }
    if (sent.error != SocketError::kWouldBlock) return sent.error;
    while (!sockets.AwaitRoom(socket, AcknowledgementClock::kTick)) {
      const ConnectionLook look = sockets.Look(socket);
      if (look.error != SocketError::kNone) return look.error;
      if (clock.Expired(look)) return SocketError::kTimedOut;
    }
  }
  return SocketError::kNone;
}

SocketError SendAll(SocketLayer& sockets, SocketHandle socket, std::span<const char> data) {
  AcknowledgementClock unlimited{Timeout{}};
  return SendAll(sockets, socket, data, unlimited);
}

namespace {

// Reads and drops what the peer has sent, waiting at most `wait` for the first of it, and notes
// its close. A reset shows here as an error, also after the peer's close.
SocketError Drain(SocketLayer& sockets, SocketHandle socket, std::chrono::milliseconds wait,
                  bool& peer_closed) {
  std::array<char, 4096> scratch;
  for (;;) {
    const auto received = sockets.Receive(socket, scratch, wait);
    if (received.error == SocketError::kTimedOut) return SocketError::kNone;
    if (!received.ok()) return received.error;
    if (received.value == 0) {
      peer_closed = true;
      return SocketError::kNone;
    }
    wait = std::chrono::milliseconds(0);
  }
}

}  // namespace

SocketError FinishSending(SocketLayer& sockets, SocketHandle socket, AcknowledgementClock& clock) {
  if (const auto error = sockets.ShutdownSend(socket); error != SocketError::kNone) {
    // A reset that came after the last send is what ended the connection.
    const ConnectionLook look = sockets.Look(socket);
    return look.error != SocketError::kNone ? look.error : error;
  }
  // No event tells when the acknowledgements move: look again after pauses that grow from a
  // millisecond, so that a small image ends at once and a long wait costs little.
  constexpr auto kLongestPause = std::chrono::milliseconds(50);
  auto pause = std::chrono::milliseconds(1);
  bool peer_closed = false;
  for (;;) {
    // Looked at before reading: a reset that lands after the look is read below.
    const ConnectionLook look = sockets.Look(socket);
    if (look.error != SocketError::kNone) return look.error;
    if (const auto error = Drain(sockets, socket, std::chrono::milliseconds(0), peer_closed);
        error != SocketError::kNone) {
      return error;
    }
    if (look.stage == ConnectionLook::Stage::kEndAcknowledged ||
        look.stage == ConnectionLook::Stage::kClosed) {
      return SocketError::kNone;
    }
    if (clock.Expired(look)) return SocketError::kTimedOut;
    if (peer_closed) {
      clock.time().Sleep(pause);  // nothing more to read: only time tells
    } else if (const auto error = Drain(sockets, socket, pause, peer_closed);
               error != SocketError::kNone) {
      return error;
    }
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace tolvane
