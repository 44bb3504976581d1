#include "tests/support/loopback_peer.h"

#include <algorithm>
#include <stdexcept>

#include "engine/socket_layer.h"
#include "engine/socket_listening.h"
#include "engine/upgrade_command.h"

namespace tolvane::testing {
namespace {

constexpr std::chrono::milliseconds kPatience(20000);  // a broken client fails the test, no hang

// A socket bound on `address`, listening when given a backlog. The peers may run before anything
// else in the test has started the network.
SocketHandle BoundSocket(std::uint32_t address, std::optional<int> backlog) {
  if (const auto error = PlatformSocketLayer().Start()) throw std::runtime_error(error.message());
  std::error_code error;
  const SocketHandle socket =
      backlog ? Listen({address, 0}, *backlog, error) : Bind({address, 0}, error);
  if (socket == kNoSocket) throw std::runtime_error("bind: " + error.message());
  return socket;
}

// Reads into `into` until the peer closes, `limit` bytes have come, or the patience runs out;
// `pause` apart. True when the peer ended the connection with a reset.
bool ReadUpTo(SocketHandle socket, std::string& into, std::size_t limit,
              std::chrono::milliseconds pause = {}) {
  char buffer[65536];
  while (into.size() < limit) {
    const auto got = PlatformSocketLayer().Receive(
        socket, {buffer, std::min(sizeof buffer, limit - into.size())}, kPatience);
    if (got.error == SocketError::kConnectionReset) return true;
    if (!got.ok() || got.value == 0) return false;
    into.append(buffer, got.value);
    if (into.size() < limit) std::this_thread::sleep_for(pause);
  }
  return false;
}

// Best effort: a client that has gone is the test's to notice.
void Send(SocketHandle socket, std::string_view bytes) {
  if (!bytes.empty()) SendAll(PlatformSocketLayer(), socket, bytes);
}

}  // namespace

std::uint32_t LoopbackAddress(const std::string& dotted) {
  const AddressEntry parsed = ParseDottedAddress(dotted);
  if (parsed.filled_fields != 4 || parsed.value >> 24 != 127) {
    throw std::invalid_argument("not a loopback address: " + dotted);
  }
  return parsed.value;
}

LoopbackPeer::LoopbackPeer(PeerScript script, const std::string& address)
    : script_(std::move(script)), address_(LoopbackAddress(address)) {
  listener_ = BoundSocket(address_, 1);
  port_ = LocalEndpoint(listener_).port;
  resumed_ = resume_.get_future();
  thread_ = std::thread([this] { Serve(); });
}

LoopbackPeer::~LoopbackPeer() {
  Join();
  CloseSocket(listener_);
}

void LoopbackPeer::Join() {
  if (!thread_.joinable()) return;
  resume_.set_value();
  thread_.join();
}

const std::string& LoopbackPeer::request() {
  Join();
  return request_;
}

const std::string& LoopbackPeer::received_after_request() {
  Join();
  return after_request_;
}

bool LoopbackPeer::held_until_asked() {
  Join();
  return held_until_asked_;
}

bool LoopbackPeer::client_reset() {
  Join();
  return client_reset_;
}

void LoopbackPeer::Serve() {
  if (!WaitReadable(listener_, kPatience)) return;
  Endpoint client;
  std::error_code error;
  const SocketHandle socket = Accept(listener_, client, error);
  if (socket == kNoSocket) return;
  ReadUpTo(socket, request_, 7);
  const FaultPlan& faults = script_.faults;
  bool reset = false;
  if (faults.silent) {
    ReadUpTo(socket, after_request_, SIZE_MAX);  // until the client gives up and closes
  } else if (!faults.close_at_once) {
    const std::string_view reply = faults.reply;
    const auto first = script_.split_at.value_or(reply.size());
    Send(socket, reply.substr(0, first));
    if (first < reply.size()) {
      ReadUpTo(socket, after_request_, SIZE_MAX);  // until the client gives up and closes
      Send(socket, reply.substr(first));
    }
    if (!script_.after_reply.empty()) {
      ReadUpTo(socket, after_request_, 1);
      Send(socket, script_.after_reply);
    }
    reset = ReadUpload(socket);
    if (script_.hold_open) {
      held_until_asked_ = resumed_.wait_for(kPatience) == std::future_status::ready;
    }
  }
  CloseSocket(socket, reset);
}

// Reads what follows the reply as the fault plan says, until the client closes; true when the plan
// ends the connection with a reset.
bool LoopbackPeer::ReadUpload(SocketHandle socket) {
  const auto started = FaultPlan::Clock::now();
  for (;;) {
    const std::uint64_t counted = after_request_.size();
    const auto next = script_.faults.Next(counted, counted, started, 65536);
    if (next.then == FaultPlan::Read::Then::kReset) return true;
    if (next.then == FaultPlan::Read::Then::kClose) {
      ShutdownSend(socket);
      std::this_thread::sleep_for(FaultPlan::kCloseHold);
      return false;  // closed with the rest unread: a reset all the same
    }
    if (next.then == FaultPlan::Read::Then::kStall) {
      resumed_.wait_for(kPatience);
      client_reset_ = ReadUpTo(socket, after_request_, SIZE_MAX, script_.read_pause);
      return false;
    }
    std::this_thread::sleep_until(next.not_before);
    const std::size_t before = after_request_.size();
    ReadUpTo(socket, after_request_, before + next.at_most);
    if (after_request_.size() == before) return false;  // the client closed
    std::this_thread::sleep_for(script_.read_pause);
  }
}

RefusingPort::RefusingPort(const std::string& address)
    : socket_(BoundSocket(LoopbackAddress(address), std::nullopt)),
      port_(LocalEndpoint(socket_).port) {}

RefusingPort::~RefusingPort() {
  CloseSocket(socket_);
}

UnansweredPort::UnansweredPort() {
  // With a backlog of 0 the queue holds one connection; once it does, new SYNs are dropped.
  listener_ = BoundSocket(kLoopback, 0);
  port_ = LocalEndpoint(listener_).port;
  SocketLayer& sockets = PlatformSocketLayer();
  for (auto& socket : queued_) {
    const auto created = sockets.Create();
    if (!created.ok()) continue;
    socket = created.value;
    // No patience: the attempt goes on in the background.
    sockets.Connect(socket, {kLoopback, port_}, std::chrono::milliseconds(0));
  }
  WaitWritable(queued_[0], kPatience);  // the first is queued once its handshake is done
}

UnansweredPort::~UnansweredPort() {
  for (const auto socket : queued_) {
    if (socket != kNoSocket) CloseSocket(socket);
  }
  CloseSocket(listener_);
}

}  // namespace tolvane::testing
