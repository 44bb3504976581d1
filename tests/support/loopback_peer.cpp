#include "tests/support/loopback_peer.h"

#include <algorithm>
#include <stdexcept>

#include "engine/socket_layer.h"
#include "engine/socket_listening.h"
#include "engine/upgrade_command.h"
#include "instrument/session.h"

namespace tolvane::testing {
namespace {

constexpr std::chrono::milliseconds kPatience(20000);  // a broken client fails the test, no hang
// How often the listener's wait looks at whether the peer is ending: the end of a test whose client
// never came waits no longer than this.
constexpr std::chrono::milliseconds kStopTick(10);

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
  stopping_ = true;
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

// What the peer adds to the instrument's session: the bytes it records and the test's own knobs.
class LoopbackPeer::Hooks final : public SessionHooks {
 public:
  explicit Hooks(LoopbackPeer& peer) : peer_(peer), script_(peer.script_) {}

  void Requested(std::string_view request) override { peer_.request_ = request; }

  std::size_t ReplyPart(std::string_view reply) override {
    return std::min(script_.split_at.value_or(reply.size()), reply.size());
  }

  void Received(SocketHandle socket, std::string_view bytes) override {
    const bool first = peer_.after_request_.empty();
    peer_.after_request_ += bytes;
    if (first) Send(socket, script_.after_reply);
    std::this_thread::sleep_for(script_.read_pause);
  }

  bool StallSendsAByte() override { return !script_.stall_sends_nothing; }

  void UploadEnded(SocketHandle socket, bool client_reset) override {
    peer_.client_reset_ = client_reset;
    const std::string_view reply = script_.faults.reply;
    Send(socket, reply.substr(ReplyPart(reply)));  // the client has closed: the split's second half
    if (script_.hold_open) {
      peer_.held_until_asked_ = peer_.resumed_.wait_for(kPatience) == std::future_status::ready;
    }
  }

 private:
  LoopbackPeer& peer_;
  const PeerScript& script_;
};

void LoopbackPeer::Serve() {
  for (const auto given_up = std::chrono::steady_clock::now() + kPatience;
       !WaitReadable(listener_, kStopTick);) {
    if (stopping_ || std::chrono::steady_clock::now() >= given_up) return;
  }
  Endpoint client;
  std::error_code error;
  const SocketHandle socket = Accept(listener_, client, error);
  if (socket == kNoSocket) return;
  ServiceOptions options;
  options.faults = script_.faults;
  // A broken client fails the test rather than hanging it.
  options.request_timeout = options.idle_timeout = options.connection_timeout = kPatience;
  Hooks hooks(*this);
  output_.Line(
      ServeUpgrade(options, output_, nullptr, socket, "[peer] ", EndpointText(client), &hooks));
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
