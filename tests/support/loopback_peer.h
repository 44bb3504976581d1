// A stand-in instrument inside the test process: a real TCP listener on a loopback address whose
// one upgrade connection the simulated instrument's own session serves, by a script, while the
// peer keeps every byte it got.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "instrument/fault_plan.h"
#include "instrument/service_output.h"

namespace tolvane::testing {

struct PeerScript {
  // What it answers to the request and how it reads what follows: exactly as the simulated
  // instrument does, whose session serves the connection. Resets, stalls and closes count image
  // bytes; a stall reads nothing more and waits for the client to go.
  FaultPlan faults;
  // A stall sends no byte to the client, so that the reset it may see on the client's close is one
  // the client made itself, not its system's answer to a byte left unread.
  bool stall_sends_nothing = false;
  // When set, only reply[0, split_at) goes out at first; the rest follows once the client has
  // closed, so a client that made a second receive call would wait for it and be caught.
  std::optional<std::size_t> split_at;
  // Sent once the client's first byte after the reply has come, so that it arrives apart from the
  // reply and stays unread by a client that reads nothing more.
  std::string after_reply;
  // Pauses this long after each receive, as a busy instrument would.
  std::chrono::milliseconds read_pause{0};
  // Once the client has closed, the connection stays open until the test asks what arrived.
  bool hold_open = false;
};

class LoopbackPeer {
 public:
  explicit LoopbackPeer(PeerScript script = {}, const std::string& address = "127.0.0.1");
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  // Ends at once when no client has come; a session under way ends first, as its client goes.
  ~LoopbackPeer();

  std::uint32_t address() const { return address_; }  // host order
  std::uint16_t port() const { return port_; }

  // Waits for the session to end (bounded), then tells what the client sent. A stalled session
  // ends once the client has gone.
  const std::string& request();
  const std::string& received_after_request();
  // With hold_open: whether the connection was still open when the test asked (rather than
  // closed because the test never asked in time).
  bool held_until_asked();
  // Whether the client ended the connection with a reset rather than in order.
  bool client_reset();

 private:
  class Hooks;
  void Serve();
  void Join();

  PeerScript script_;
  std::intptr_t listener_ = -1;
  std::uint32_t address_ = 0;
  std::uint16_t port_ = 0;
  std::string request_, after_request_;
  bool held_until_asked_ = false;
  bool client_reset_ = false;
  ServiceOutput output_;               // the session's lines, on standard output
  std::atomic<bool> stopping_{false};  // the peer is ending: no client is waited for any more
  std::promise<void> resume_;
  std::future<void> resumed_;
  std::thread thread_;
};

// A loopback port with a bound socket that does not listen: connecting to it is refused.
class RefusingPort {
 public:
  explicit RefusingPort(const std::string& address = "127.0.0.1");
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort();
  std::uint16_t port() const { return port_; }

 private:
  std::intptr_t socket_ = -1;
  std::uint16_t port_ = 0;
};

// A listener whose queue of connections is full, so that a new connection attempt gets no
// answer at all: the nearest a loopback test gets to an instrument that is switched off.
class UnansweredPort {
 public:
  UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  ~UnansweredPort();
  std::uint16_t port() const { return port_; }

 private:
  std::intptr_t listener_ = -1;
  std::intptr_t queued_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

inline constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// A dotted address in 127.0.0.0/8, host order; throws std::invalid_argument for any other text.
std::uint32_t LoopbackAddress(const std::string& dotted);

}  // namespace tolvane::testing
