#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "engine/socket_layer.h"
#include "tests/support/journal.h"

namespace tolvane::testing {

// A socket layer whose every answer the test chooses. Each call goes into the journal as
// "create", "connect", "limit sends <ms>", "send <bytes>", "receive <buffer size>", "finish" or
// "close".
class ScriptedSockets : public SocketLayer {
 public:
  explicit ScriptedSockets(Journal& journal) : journal_(journal) {}

  std::error_code start_error;  // what Start answers
  SocketError create_error = SocketError::kNone;
  SocketError connect_error = SocketError::kNone;
  SocketError receive_error = SocketError::kNone;
  SocketError finish_error = SocketError::kNone;
  std::string reply = "READY";
  // Decides each send call: how many bytes of `data` the platform takes, or the failure. The
  // argument counts send calls from 0. By default every call takes the whole buffer.
  std::function<SocketResult<std::size_t>(std::size_t call, std::span<const char> data)> on_send;

  // Runs before each call is recorded, to note what the test watches beside them.
  std::function<void()> before_each;

  Endpoint connected_to;
  Timeout connect_timeout, receive_timeout, finish_stall_limit;
  std::string sent;  // every byte taken, in order
  int closes = 0;

  std::error_code Start() override { return start_error; }

  SocketResult<SocketHandle> Create() override {
    Record("create");
    return {kHandle, create_error};
  }

  SocketError Connect(SocketHandle, Endpoint to, Timeout timeout) override {
    Record("connect");
    connected_to = to;
    connect_timeout = timeout;
    return connect_error;
  }

  SocketError LimitSendWaits(SocketHandle, std::chrono::milliseconds limit) override {
    Record("limit sends " + std::to_string(limit.count()));
    return SocketError::kNone;
  }

  SocketResult<std::size_t> Send(SocketHandle, std::span<const char> data) override {
    Record("send " + std::to_string(data.size()));
    auto result = on_send ? on_send(send_calls_, data) : SocketResult<std::size_t>{data.size()};
    ++send_calls_;
    if (result.ok()) sent.append(data.data(), result.value);
    return result;
  }

  SocketResult<std::size_t> Receive(SocketHandle, std::span<char> buffer,
                                    Timeout timeout) override {
    Record("receive " + std::to_string(buffer.size()));
    receive_timeout = timeout;
    if (receive_error != SocketError::kNone) return {0, receive_error};
    const auto n = std::min(buffer.size(), reply.size());
    std::copy_n(reply.begin(), n, buffer.begin());
    return {n};
  }

  SocketError FinishSending(SocketHandle, Timeout stall_limit) override {
    Record("finish");
    finish_stall_limit = stall_limit;
    return finish_error;
  }

  void Close(SocketHandle) noexcept override {
    Record("close");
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
};

}  // namespace tolvane::testing
