/*
 * Drives a test client through the engine's own platform socket layer. ConnectTo starts the layer,
 * creates a socket and connects it; RawClient keeps the result and the `connected_` flag that
 * every later call checks first.
 */
#include "tests/support/raw_client.h"

#include "engine/socket_listening.h"
#include "tests/support/loopback_peer.h"

namespace tolvane::testing {
namespace {

SocketLayer& Sockets() {
  return PlatformSocketLayer();
}

}  // namespace

SocketHandle ConnectTo(Endpoint to, SocketError& error) {
  if (Sockets().Start()) {
    // Start reports its failure as an error code, which does not fit a SocketError, so it is given
    // as kUnrecognised.
    error = SocketError::kUnrecognised;
    return kNoSocket;
  }
  const auto created = Sockets().Create();
  error = created.error;
  if (!created.ok()) return kNoSocket;
  error = Sockets().Connect(created.value, to, {});
  if (error == SocketError::kNone) return created.value;
  // A socket whose connect failed is closed here, so the caller receives nothing to close.
  Sockets().Close(created.value, Closing::kOrderly);
  return kNoSocket;
}

RawClient::RawClient(const std::string& address, std::uint16_t port) {
  SocketError error;
  socket_ = ConnectTo({LoopbackAddress(address), port}, error);
  connected_ = socket_ != kNoSocket;
}

bool RawClient::Send(std::string_view bytes) {
  return connected_ && SendAll(Sockets(), socket_, bytes) == SocketError::kNone;
}

// Small sends, each only once the buffer has room: none of them ever waits.
void RawClient::SendUntilFull() {
  // Each chunk of 4096 bytes goes out only after a zero-time check for room, and the loop stops at
  // the first check without room or the first failed send.
  const std::string chunk(4096, 'x');
  while (connected_ && WaitWritable(socket_, std::chrono::milliseconds(0)) &&
         Sockets().Send(socket_, chunk).ok()) {
  }
}

std::string RawClient::ReceiveOnce(std::chrono::milliseconds patience) {
  if (!connected_) return "";
  char bytes[256];
  const auto got = Sockets().Receive(socket_, bytes, patience);
  // A timeout or failure gives an empty string, just as nothing received would; one call returns
  // at most 256 bytes.
  return got.ok() ? std::string(bytes, got.value) : "";
}

std::optional<std::string> RawClient::ReceiveUntilClosed(std::chrono::milliseconds patience) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (connected_) {
    // The time left is worked out again on every pass; for example, with a patience of 5000 ms and
    // 1200 ms gone, the next receive may wait 3800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    char bytes[256];
    const auto got = Sockets().Receive(socket_, bytes, left);
    if (got.error == SocketError::kTimedOut) break;
    // A failure such as a reset counts as closing: the bytes gathered so far are returned.
    if (!got.ok() || got.value == 0) return all;
    all.append(bytes, got.value);
  }
  return std::nullopt;
}

void RawClient::Close(bool reset) {
  if (!connected_) return;
  CloseSocket(socket_, reset);
  // Clearing the flag turns a repeated Close, and the one in the destructor, into a no-op.
  connected_ = false;
}

}  // namespace tolvane::testing
