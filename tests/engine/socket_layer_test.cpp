// This platform's socket layer against a real peer on loopback: each failure must come out as the
// condition the message tables are keyed by, whichever platform's sockets are underneath.
#include "engine/socket_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "engine/protocol.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/temp_files.h"

namespace tolvane {

void PrintTo(SocketError error, std::ostream* out) {
  *out << static_cast<int>(error);
}

namespace {

using namespace std::chrono_literals;
using testing::kLoopback;
using testing::LoopbackPeer;
using testing::PeerScript;
using testing::RefusingPort;

PeerScript Script(std::string reply, std::optional<std::size_t> reset_after,
                  bool close_without_reply = false) {
  PeerScript script;
  script.reply = std::move(reply);
  script.reset_after = reset_after;
  script.close_without_reply = close_without_reply;
  return script;
}

// One socket of the layer, closed however the test ends.
class OpenSocket {
 public:
  explicit OpenSocket(SocketLayer& sockets) : sockets_(sockets) {
    const auto created = sockets_.Create();
    if (!created.ok()) throw std::runtime_error("no socket");
    handle_ = created.value;
  }
  OpenSocket(const OpenSocket&) = delete;
  OpenSocket& operator=(const OpenSocket&) = delete;
  ~OpenSocket() { sockets_.Close(handle_); }
  SocketHandle handle() const { return handle_; }

 private:
  SocketLayer& sockets_;
  SocketHandle handle_ = 0;
};

class SocketLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sockets_.Start()); }

  // Connects to `peer` and exchanges the request for its reply; returns what one receive got.
  std::string RequestReply(OpenSocket& socket, const LoopbackPeer& peer, Timeout timeout = {}) {
    EXPECT_EQ(
        sockets_.Connect(socket.handle(), WireEndpoint::From(peer.address(), peer.port()), timeout),
        SocketError::kNone);
    EXPECT_EQ(SendAll(sockets_, socket.handle(), kRequest), SocketError::kNone);
    std::array<char, kReplyBufferSize> reply{};
    const auto received = sockets_.Receive(socket.handle(), reply, timeout);
    EXPECT_TRUE(received.ok()) << static_cast<int>(received.error);
    return {reply.data(), received.value};
  }

  SocketLayer& sockets_ = PlatformSocketLayer();
};

// Without a time-out the calls block; with one they wait by the clock. Both must behave alike.
class SocketLayerTimeoutTest : public SocketLayerTest,
                               public ::testing::WithParamInterface<Timeout> {};

std::string TimeoutName(const ::testing::TestParamInfo<Timeout>& timeout) {
  return timeout.param ? "Timed" : "Blocking";
}

INSTANTIATE_TEST_SUITE_P(BlockingAndTimed, SocketLayerTimeoutTest,
                         ::testing::Values(Timeout{}, Timeout{10s}), TimeoutName);

TEST_P(SocketLayerTimeoutTest, CarriesAnUpgradeExchangeWhole) {
  LoopbackPeer peer;
  const std::string image = testing::ImageBytes(3 * 1024 * 1024 + 5);  // more than one send takes
  {
    OpenSocket socket(sockets_);
    EXPECT_EQ(RequestReply(socket, peer, GetParam()), "READY");
    EXPECT_EQ(SendAll(sockets_, socket.handle(), image), SocketError::kNone);
  }
  EXPECT_EQ(peer.request(), "REQUEST");
  EXPECT_TRUE(peer.received_after_request() == image);
}

TEST_P(SocketLayerTimeoutTest, PortWithoutListenerRefusesTheConnection) {
  RefusingPort refusing;
  OpenSocket socket(sockets_);
  EXPECT_EQ(
      sockets_.Connect(socket.handle(), WireEndpoint::From(kLoopback, refusing.port()), GetParam()),
      SocketError::kConnectionRefused);
}

// As Windows Sockets has it: address 0.0.0.0 (never this host) and port 0 are not available.
TEST_P(SocketLayerTimeoutTest, UnspecifiedAddressOrPortIsNotAvailable) {
  LoopbackPeer peer;  // listening where 0.0.0.0 would lead if it were taken for this host
  for (const auto& to : {WireEndpoint::From(0, peer.port()), WireEndpoint::From(kLoopback, 0)}) {
    OpenSocket socket(sockets_);
    EXPECT_EQ(sockets_.Connect(socket.handle(), to, GetParam()), SocketError::kAddressNotAvailable);
  }
  OpenSocket release(sockets_);  // lets the peer end without waiting for its patience
  sockets_.Connect(release.handle(), WireEndpoint::From(peer.address(), peer.port()), {});
}

TEST_F(SocketLayerTest, ResetWhileSendingIsConnectionReset) {
  LoopbackPeer peer(Script("READY", 0));
  OpenSocket socket(sockets_);
  ASSERT_EQ(RequestReply(socket, peer), "READY");
  const std::string chunk(64 * 1024, 'x');
  SocketError error = SocketError::kNone;
  for (int i = 0; i < 10'000 && error == SocketError::kNone; ++i) {
    error = SendAll(sockets_, socket.handle(), chunk);
  }
  EXPECT_EQ(error, SocketError::kConnectionReset);
}

TEST_F(SocketLayerTest, ResetInsteadOfReplyIsConnectionReset) {
  LoopbackPeer peer(Script("", 0));
  OpenSocket socket(sockets_);
  ASSERT_EQ(sockets_.Connect(socket.handle(), WireEndpoint::From(peer.address(), peer.port()), {}),
            SocketError::kNone);
  ASSERT_EQ(SendAll(sockets_, socket.handle(), kRequest), SocketError::kNone);
  std::array<char, kReplyBufferSize> reply{};
  EXPECT_EQ(sockets_.Receive(socket.handle(), reply, {}).error, SocketError::kConnectionReset);
}

TEST_F(SocketLayerTest, CloseWithoutReplyReadsAsAnEmptyReply) {
  LoopbackPeer peer(Script("", std::nullopt, true));
  OpenSocket socket(sockets_);
  EXPECT_EQ(RequestReply(socket, peer), "");
}

TEST_F(SocketLayerTest, SilentPeerTimesOutTheReply) {
  LoopbackPeer peer(Script("", std::nullopt));
  OpenSocket socket(sockets_);
  ASSERT_EQ(sockets_.Connect(socket.handle(), WireEndpoint::From(peer.address(), peer.port()), {}),
            SocketError::kNone);
  std::array<char, kReplyBufferSize> reply{};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sockets_.Receive(socket.handle(), reply, 300ms).error, SocketError::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

}  // namespace
}  // namespace tolvane
