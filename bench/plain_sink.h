// The receiving end the benchmarks send into: answers READY to a request and otherwise only counts
// bytes, so that what is timed is the sender. It may listen on many loopback addresses at one
// port, as a fleet of instruments does, each address serving its connections one after another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/socket_layer.h"

namespace tolvane::bench {

class PlainSink {
 public:
  // Listens on every address of `addresses` (host order), on one port of the system's choice.
  explicit PlainSink(const std::vector<std::uint32_t>& addresses);
  PlainSink(const PlainSink&) = delete;
  PlainSink& operator=(const PlainSink&) = delete;
  ~PlainSink();

  std::uint16_t port() const { return port_; }
  // Waits for the next connection to end; the bytes it brought after the request.
  std::uint64_t NextTotal();

 private:
  void Serve(SocketHandle listener);

  std::vector<SocketHandle> listeners_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<std::uint64_t> totals_;
};

}  // namespace tolvane::bench
