#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "engine/socket_layer.h"
#include "tests/support/fake_time.h"
#include "tests/support/journal.h"

namespace tolvane::testing {

// A socket layer whose every answer the test chooses. Each call goes into the journal as
// "create", "connect", "look up peer", "send <bytes>", "await room", "receive <buffer size>",
// "finish" (the shutdown of our sending side), "close" or "reset" (a close with RST). The looks at
// the connection and the reads of the finish are not journalled: `looks` counts them. Its waits
// take their whole time on `time`, a clock of its own, instead of sleeping: code under test that
// reads that clock sees time pass as on a real connection.
class ScriptedSockets : public SocketLayer {
 public:
  explicit ScriptedSockets(Journal& journal) : journal_(journal) {}

  std::error_code start_error;  // what Start answers
  SocketError create_error = SocketError::kNone;
  SocketError connect_error = SocketError::kNone;
  SocketError receive_error = SocketError::kNone;
  SocketError shutdown_error = SocketError::kNone;
  std::string reply = "READY";
  // What the neighbour table holds for the peer.
  PeerHardwareAddress peer_hardware{HardwareAddress{0x02, 0, 0, 0, 0x31, 0x01}};
  // Decides each send call: how many bytes of `data` the platform takes, or the failure. The
  // argument counts send calls from 0. By default every call takes the whole buffer.
  std::function<SocketResult<std::size_t>(std::size_t call, std::span<const char> data)> on_send;
  // Whether a wait for room ends with room; by default at once. A wait without room takes its
  // whole time on `time`, as a real one would.
  std::function<bool()> on_await_room;
  // Each look at the connection, counted from 0. By default every byte is acknowledged.
  std::function<ConnectionLook(std::size_t look)> on_look;
  // What each read after the shutdown finds; by default nothing yet. A read that finds nothing
  // takes the whole time it may wait on `time`.
  std::function<SocketResult<std::size_t>()> on_late_receive;

  // Runs before each call is recorded, to note what the test watches beside them.
  std::function<void()> before_each;

  FakeTime time;
  Endpoint connected_to;
  Timeout connect_timeout, receive_timeout;
  std::string sent;  // every byte taken, in order
  int closes = 0;
  std::size_t looks = 0;

  std::error_code Start() override { return start_error; }

  SocketResult<SocketHandle> Create() override {
    Record("create");
    shut_down_ = false;
    return {kHandle, create_error};
  }

  SocketError Connect(SocketHandle, Endpoint to, Timeout timeout) override {
    Record("connect");
    connected_to = to;
    connect_timeout = timeout;
    return connect_error;
  }

  SocketResult<std::size_t> Send(SocketHandle, std::span<const char> data) override {
    Record("send " + std::to_string(data.size()));
    auto result = on_send ? on_send(send_calls_, data) : SocketResult<std::size_t>{data.size()};
    ++send_calls_;
    if (result.ok()) sent.append(data.data(), result.value);
    return result;
  }

  bool AwaitRoom(SocketHandle, std::chrono::milliseconds timeout) override {
    Record("await room");
    const bool room = on_await_room ? on_await_room() : true;
    if (!room) time.Sleep(timeout);
    return room;
  }

  SocketResult<std::size_t> Receive(SocketHandle, std::span<char> buffer,
                                    Timeout timeout) override {
    if (shut_down_) {
      const auto found = on_late_receive ? on_late_receive()
                                         : SocketResult<std::size_t>{0, SocketError::kTimedOut};
      if (found.error == SocketError::kTimedOut && timeout) {
        time.Sleep(*timeout);
      }
      return found;
    }
    Record("receive " + std::to_string(buffer.size()));
    receive_timeout = timeout;
    if (receive_error != SocketError::kNone) return {0, receive_error};
    const auto n = std::min(buffer.size(), reply.size());
    std::copy_n(reply.begin(), n, buffer.begin());
    return {n};
  }

  SocketError ShutdownSend(SocketHandle) override {
    Record("finish");
    shut_down_ = true;
    return shutdown_error;
  }

  PeerHardwareAddress LookUpPeer(SocketHandle) override {
    Record("look up peer");
    return peer_hardware;
  }

  ConnectionLook Look(SocketHandle) override {
    const std::size_t look = looks++;
    if (on_look) return on_look(look);
    return {.stage = ConnectionLook::Stage::kEndAcknowledged};
  }

  void Close(SocketHandle, Closing how) noexcept override {
    Record(how == Closing::kReset ? "reset" : "close");
    ++closes;
  }

  static constexpr SocketHandle kHandle = 42;

 private:
  void Record(std::string entry) {
    if (before_each) before_each();
    journal_.push_back(std::move(entry));
  }

  Journal& journal_;
  std::size_t send_calls_ = 0;
  bool shut_down_ = false;
};

}  // namespace tolvane::testing
