// This platform's socket layer against a real peer on loopback: each failure must come out as the
// condition the message tables are keyed by, whichever platform's sockets are underneath. Then the
// listening side that the instrument, the test kit and the benchmarks stand on.
#include "engine/socket_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/acknowledged_sending.h"
#include "engine/protocol.h"
#include "engine/socket_listening.h"
#ifdef __linux__
#include "engine/socket_native.h"  // the raw calls of the Linux-only case below
#endif
#include "tests/support/loopback_peer.h"
#include "tests/support/raw_client.h"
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
  script.faults.reply = std::move(reply);
  script.faults.reset_after = reset_after;
  script.faults.close_at_once = close_without_reply;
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
  ~OpenSocket() { sockets_.Close(handle_, Closing::kOrderly); }
  SocketHandle handle() const { return handle_; }

 private:
  SocketLayer& sockets_;
  SocketHandle handle_ = 0;
};

class SocketLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sockets_.Start()); }

  // Connects to `peer` and exchanges the request for its reply; returns what one receive got.
  std::string RequestReply(OpenSocket& socket, const LoopbackPeer& peer, Timeout timeout = {}) {
    EXPECT_EQ(sockets_.Connect(socket.handle(), Endpoint{peer.address(), peer.port()}, timeout),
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
  EXPECT_EQ(sockets_.Connect(socket.handle(), Endpoint{kLoopback, refusing.port()}, GetParam()),
            SocketError::kConnectionRefused);
}

// As Windows Sockets has it: address 0.0.0.0 (never this host) and port 0 are not available.
TEST_P(SocketLayerTimeoutTest, UnspecifiedAddressOrPortIsNotAvailable) {
  LoopbackPeer peer;  // listening where 0.0.0.0 would lead if it were taken for this host
  for (const auto& to : {Endpoint{0, peer.port()}, Endpoint{kLoopback, 0}}) {
    OpenSocket socket(sockets_);
    EXPECT_EQ(sockets_.Connect(socket.handle(), to, GetParam()), SocketError::kAddressNotAvailable);
  }
}

TEST_F(SocketLayerTest, ResetWhileSendingIsConnectionReset) {
  LoopbackPeer peer(Script("READY", 0));
  OpenSocket socket(sockets_);
  ASSERT_EQ(RequestReply(socket, peer), "READY");
  // A size first: the peer counts image bytes, as the instrument does.
  ASSERT_EQ(SendAll(sockets_, socket.handle(), "655360000"), SocketError::kNone);
  const std::string chunk(64 * 1024, 'x');
  SocketError error = SocketError::kNone;
  for (int i = 0; i < 10'000 && error == SocketError::kNone; ++i) {
    error = SendAll(sockets_, socket.handle(), chunk);
  }
  EXPECT_EQ(error, SocketError::kConnectionReset);
}

// Every error number the layer tells apart, and a few it must not, against the Windows Sockets
// number of the condition it stands for.
TEST(SocketErrorFromPlatform, NamesTheConditionOfEachErrorNumber) {
  constexpr int kOther = static_cast<int>(SocketError::kUnrecognised);
  const struct {
    int platform_error;
    int condition;
  } cases[] = {
#ifdef _WIN32
      {10024, 10024},  {10049, 10049}, {10050, 10050}, {10051, 10051}, {10052, 10052},
      {10053, 10053},  {10054, 10054}, {10055, 10055}, {10060, 10060}, {10061, 10061},
      {10064, 10064},  {10065, 10065}, {0, kOther},  // a failed call never reads as success
      {10035, kOther},                               // WSAEWOULDBLOCK
      {10013, kOther},                               // WSAEACCES
      {10058, kOther},                               // WSAESHUTDOWN
#else
      {EMFILE, 10024},
      {ENFILE, 10024},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ENETRESET, 10052},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {EPIPE, 10054},  // a send on a connection the instrument has reset
      {ENOBUFS, 10055},
      {ENOMEM, 10055},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EHOSTDOWN, 10064},
      {EHOSTUNREACH, 10065},
      {0, kOther},
      {EINVAL, kOther},
      {EACCES, kOther},
      {EAGAIN, kOther},
      {EINPROGRESS, kOther},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(SocketErrorFromPlatform(c.platform_error)), c.condition)
        << "error number " << c.platform_error;
  }
}

#ifndef _WIN32
// The instrument has closed; the next sends must neither raise SIGPIPE (its default action would
// end this test program) nor report anything but a reset: the kernel says EPIPE here. Windows
// raises no signal, and Wine reads that EPIPE as a shutdown of its own.
TEST_F(SocketLayerTest, SendAfterThePeerHasGoneIsAResetAndNoSignal) {
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  LoopbackPeer peer(Script("", std::nullopt, true));
  OpenSocket socket(sockets_);
  ASSERT_EQ(RequestReply(socket, peer), "");  // the peer's end: an empty reply
  (void)peer.request();                       // and its socket is closed
  const std::string chunk(4096, 'x');
  SocketError error = SocketError::kNone;
  for (int i = 0; i < 1000 && error == SocketError::kNone; ++i) {
    error = SendAll(sockets_, socket.handle(), chunk);
  }
  EXPECT_EQ(error, SocketError::kConnectionReset);
  std::signal(SIGPIPE, previous);
}
#endif

#ifdef __linux__
// After the last send the image may still wait in our socket for the instrument's window. When
// the instrument resets the connection then, the finish must say so: the system has thrown those
// bytes away, and an empty send queue no longer means that they arrived.
TEST_F(SocketLayerTest, ResetWhileTheLastBytesAwaitAcknowledgementIsConnectionReset) {
  // A peer that takes a few kilobytes and reads none of them.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(kLoopback);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);

  OpenSocket socket(sockets_);
  ASSERT_EQ(sockets_.Connect(socket.handle(), Endpoint{kLoopback, ntohs(at.sin_port)}, {}),
            SocketError::kNone);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(peer, 0);
  // Room for the whole image on our side, so that every send returns at once.
  const int fd = static_cast<int>(socket.handle());
  const int large = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  ASSERT_EQ(SendAll(sockets_, socket.handle(), testing::ImageBytes(256 * 1024)),
            SocketError::kNone);

  SocketError finished = SocketError::kNone;
  std::thread finishing([&] {
    AcknowledgementClock clock{10s};
    finished = FinishSending(sockets_, socket.handle(), clock);
  });
  // Once our side has shut down its sending half, the peer resets.
  const auto given_up = std::chrono::steady_clock::now() + 30s;
  auto stage = ConnectionLook::Stage::kOpen;
  do {
    std::this_thread::sleep_for(1ms);
    stage = sockets_.Look(socket.handle()).stage;
  } while (stage != ConnectionLook::Stage::kEndSent && std::chrono::steady_clock::now() < given_up);
  EXPECT_EQ(stage, ConnectionLook::Stage::kEndSent);
  const linger reset{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(peer);
  finishing.join();

  EXPECT_EQ(finished, SocketError::kConnectionReset);
}
#endif

TEST_F(SocketLayerTest, ResetInsteadOfReplyIsConnectionReset) {
  LoopbackPeer peer(Script("", 0));
  OpenSocket socket(sockets_);
  ASSERT_EQ(sockets_.Connect(socket.handle(), Endpoint{peer.address(), peer.port()}, {}),
            SocketError::kNone);
  // The peer resets once the size has come, as the instrument counts image bytes.
  ASSERT_EQ(SendAll(sockets_, socket.handle(), std::string(kRequest) + "5x"), SocketError::kNone);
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
  ASSERT_EQ(sockets_.Connect(socket.handle(), Endpoint{peer.address(), peer.port()}, {}),
            SocketError::kNone);
  std::array<char, kReplyBufferSize> reply{};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sockets_.Receive(socket.handle(), reply, 300ms).error, SocketError::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

// A listener on its own loopback address and one connection to it, both closed however the test
// ends.
class ListeningSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PlatformSocketLayer().Start());
    std::error_code error;
    listener_ = Listen({testing::LoopbackAddress("127.0.0.30"), 0}, 1, error);
    ASSERT_NE(listener_, kNoSocket) << error.message();
    at_ = LocalEndpoint(listener_);
    SocketError connect_error;
    client_ = testing::ConnectTo(at_, connect_error);
    ASSERT_NE(client_, kNoSocket) << static_cast<int>(connect_error);
    ASSERT_TRUE(WaitReadable(listener_, 10s));
    accepted_ = Accept(listener_, peer_, error);
    ASSERT_NE(accepted_, kNoSocket) << error.message();
  }
  void TearDown() override {
    for (const SocketHandle socket : {client_, accepted_, listener_}) {
      if (socket != kNoSocket) CloseSocket(socket);
    }
  }

  SocketLayer& sockets_ = PlatformSocketLayer();
  SocketHandle listener_ = kNoSocket, client_ = kNoSocket, accepted_ = kNoSocket;
  Endpoint at_, peer_;
};

// Both ends know each other by the address and port in host order, 127.0.0.30 as 0x7F00001E.
TEST_F(ListeningSideTest, AcceptTellsWhereTheClientIs) {
  EXPECT_EQ(at_.address, 0x7F00001Eu);
  EXPECT_NE(at_.port, 0);
  const Endpoint client = LocalEndpoint(client_);
  EXPECT_EQ(peer_.address, client.address);
  EXPECT_EQ(peer_.port, client.port);
  EXPECT_NE(peer_.port, at_.port);
}

// Nothing to read is a wait that times out; the end of the client's sending is an empty receive
// while the other direction still carries bytes.
TEST_F(ListeningSideTest, ShutdownSendEndsOneDirection) {
  EXPECT_FALSE(WaitReadable(accepted_, 50ms));
  EXPECT_TRUE(WaitWritable(accepted_, 10s));
  ASSERT_EQ(SendAll(sockets_, client_, kRequest), SocketError::kNone);
  ShutdownSend(client_);
  std::array<char, 16> buffer{};
  auto got = sockets_.Receive(accepted_, buffer, 10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer.data(), got.value), "REQUEST");
  got = sockets_.Receive(accepted_, buffer, 10s);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.value, 0u);
  ASSERT_EQ(SendAll(sockets_, accepted_, std::string_view("READY")), SocketError::kNone);
  got = sockets_.Receive(client_, buffer, 10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer.data(), got.value), "READY");
}

// How the instrument learns, reading nothing, that its client has gone: an orderly close, or a
// reset.
TEST_F(ListeningSideTest, HangUpTellsACloseFromAReset) {
  EXPECT_EQ(WaitForHangUp(accepted_, 50ms), HangUp::kNone);
  SocketError connect_error;
  const SocketHandle second = testing::ConnectTo(at_, connect_error);
  ASSERT_NE(second, kNoSocket) << static_cast<int>(connect_error);
  ASSERT_TRUE(WaitReadable(listener_, 10s));
  std::error_code error;
  Endpoint second_peer;
  const SocketHandle second_accepted = Accept(listener_, second_peer, error);
  ASSERT_NE(second_accepted, kNoSocket) << error.message();

  CloseSocket(client_);
  client_ = kNoSocket;
  CloseSocket(second, true);
  EXPECT_EQ(WaitForHangUp(accepted_, 10s), HangUp::kClosed);
  EXPECT_EQ(WaitForHangUp(second_accepted, 10s), HangUp::kReset);
  CloseSocket(second_accepted);
}

// A port that is taken cannot be listened on again: the failure comes with the platform's error
// number, which the condition tables understand.
TEST(ListeningSide, FailuresCarryThePlatformsError) {
  ASSERT_FALSE(PlatformSocketLayer().Start());
  LoopbackPeer peer;
  std::error_code error;
  EXPECT_EQ(Listen({kLoopback, peer.port()}, kLongestBacklog, error), kNoSocket);
  EXPECT_EQ(error.category(), std::system_category());
#ifdef _WIN32
  EXPECT_EQ(error.value(), 10048);  // WSAEADDRINUSE
#else
  EXPECT_EQ(error.value(), EADDRINUSE);
#endif
}

}  // namespace
}  // namespace tolvane
