#include "tests/support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvane::testing {
namespace {

constexpr int kPatienceMs = 20000;  // a broken client fails the test instead of hanging it

int BoundSocket(std::uint32_t address, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  port = ntohs(local.sin_port);
  return fd;
}

bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, kPatienceMs) > 0;
}

// Reads into `into` until the peer closes, `limit` bytes have come, or the patience runs out.
void ReadUpTo(int fd, std::string& into, std::size_t limit) {
  char buffer[65536];
  while (into.size() < limit && WaitReadable(fd)) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, limit - into.size()), 0);
    if (got <= 0) return;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

void SendText(int fd, std::string_view text) {
  if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

LoopbackPeer::LoopbackPeer(PeerScript script, const std::string& address)
    : script_(std::move(script)) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) throw std::invalid_argument(address);
  address_ = ntohl(parsed.s_addr);
  listener_ = BoundSocket(address_, port_);
  if (::listen(listener_, 1) != 0) throw std::runtime_error("listen");
  thread_ = std::thread([this] { Serve(); });
}

LoopbackPeer::~LoopbackPeer() {
  Join();
  ::close(listener_);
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
  if (!WaitReadable(listener_)) return;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ReadUpTo(fd, request_, 7);
  if (script_.silent) {
    ReadUpTo(fd, after_request_, SIZE_MAX);
  } else if (!script_.close_without_reply) {
    const std::string_view reply = script_.reply;
    const auto first = script_.split_at.value_or(reply.size());
    SendText(fd, reply.substr(0, first));
    if (first < reply.size()) {
      ReadUpTo(fd, after_request_, SIZE_MAX);  // until the client gives up and closes
      SendText(fd, reply.substr(first));
    }
    if (script_.reset_after) {
      ReadUpTo(fd, after_request_, *script_.reset_after);
      const linger abort_on_close{1, 0};  // close with RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    } else {
      ReadUpTo(fd, after_request_, SIZE_MAX);
    }
  }
  ::close(fd);
}

RefusingPort::RefusingPort() {
  socket_ = BoundSocket(kLoopback, port_);
}

RefusingPort::~RefusingPort() {
  ::close(socket_);
}

UnansweredPort::UnansweredPort() {
  listener_ = BoundSocket(kLoopback, port_);
  // With a backlog of 0 the queue holds one connection; once it does, new SYNs are dropped.
  if (::listen(listener_, 0) != 0) throw std::runtime_error("listen");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopback);
  to.sin_port = htons(port_);
  for (int& fd : queued_) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  pollfd first{queued_[0], POLLOUT, 0};
  ::poll(&first, 1, kPatienceMs);  // the first is queued once its handshake is done
}

UnansweredPort::~UnansweredPort() {
  for (int fd : queued_) ::close(fd);
  ::close(listener_);
}

}  // namespace tolvane::testing
