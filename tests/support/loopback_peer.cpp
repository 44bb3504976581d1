#include "tests/support/loopback_peer.h"

#include <algorithm>
#include <stdexcept>

#include "engine/upgrade_command.h"
#include "tests/support/peer_sockets.h"

namespace tolvane::testing {
namespace {

namespace net = peer_sockets;

constexpr int kPatienceMs = 20000;  // a broken client fails the test instead of hanging it

// Reads into `into` until the peer closes, `limit` bytes have come, or the patience runs out.
void ReadUpTo(net::Socket socket, std::string& into, std::size_t limit) {
  char buffer[65536];
  while (into.size() < limit && net::WaitReadable(socket, kPatienceMs)) {
    const long got = net::Receive(socket, buffer, std::min(sizeof buffer, limit - into.size()));
    if (got <= 0) return;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

LoopbackPeer::LoopbackPeer(PeerScript script, const std::string& address)
    : script_(std::move(script)) {
  const AddressEntry parsed = ParseDottedAddress(address);
  if (parsed.filled_fields != 4) throw std::invalid_argument(address);
  address_ = parsed.value;
  listener_ = net::Bind(address_, port_);
  net::Listen(listener_, 1);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackPeer::~LoopbackPeer() {
  Join();
  net::Close(listener_);
}

void LoopbackPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

const std::string& LoopbackPeer::request() {
  Join();
  return request_;
}

const std::string& LoopbackPeer::received_after_request() {
  Join();
  return after_request_;
}

void LoopbackPeer::Serve() {
  if (!net::WaitReadable(listener_, kPatienceMs)) return;
  const net::Socket socket = net::Accept(listener_);
  if (socket == net::kNoSocket) return;
  ReadUpTo(socket, request_, 7);
  if (script_.silent) {
    ReadUpTo(socket, after_request_, SIZE_MAX);
  } else if (!script_.close_without_reply) {
    const std::string_view reply = script_.reply;
    const auto first = script_.split_at.value_or(reply.size());
    net::Send(socket, reply.substr(0, first));
    if (first < reply.size()) {
      ReadUpTo(socket, after_request_, SIZE_MAX);  // until the client gives up and closes
      net::Send(socket, reply.substr(first));
    }
    if (script_.reset_after) {
      ReadUpTo(socket, after_request_, *script_.reset_after);
      net::ResetOnClose(socket);
    } else {
      ReadUpTo(socket, after_request_, SIZE_MAX);
    }
  }
  net::Close(socket);
}

RefusingPort::RefusingPort() {
  socket_ = net::Bind(kLoopback, port_);
}

RefusingPort::~RefusingPort() {
  net::Close(socket_);
}

UnansweredPort::UnansweredPort() {
  listener_ = net::Bind(kLoopback, port_);
  // With a backlog of 0 the queue holds one connection; once it does, new SYNs are dropped.
  net::Listen(listener_, 0);
  for (auto& socket : queued_) socket = net::StartConnect(kLoopback, port_);
  net::WaitWritable(queued_[0], kPatienceMs);  // the first is queued once its handshake is done
}

UnansweredPort::~UnansweredPort() {
  for (const auto socket : queued_) {
    if (socket != net::kNoSocket) net::Close(socket);
  }
  net::Close(listener_);
}

}  // namespace tolvane::testing
