/*
 * Runs one accepting thread per listening socket, all on one port. Each thread takes a connection,
 * checks for the 7-byte REQUEST, answers READY and counts bytes until the peer closes. It then
 * queues the total under the mutex for NextTotal to pop in order.
 */
#include "bench/plain_sink.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/socket_listening.h"

namespace tolvane::bench {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "plain sink: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

PlainSink::PlainSink(const std::vector<std::uint32_t>& addresses) {
  // The first address picks a free port; the others must get the same one, or all start over.
  for (int attempt = 0; attempt < 20 && listeners_.size() < addresses.size(); ++attempt) {
    for (const SocketHandle listener : listeners_) CloseSocket(listener);
    listeners_.clear();
    // Zero lets the first Listen pick a free port; each later address then asks for that same
    // port.
    port_ = 0;
    for (const std::uint32_t address : addresses) {
      std::error_code error;
      const SocketHandle listener = Listen({address, port_}, kLongestBacklog, error);
      // A taken port leaves the set short, so the outer loop closes everything and retries, up to
      // 20 times.
      if (listener == kNoSocket) break;
      listeners_.push_back(listener);
      port_ = LocalEndpoint(listener).port;
    }
  }
  if (listeners_.size() < addresses.size()) Die("no port free on every address");
  for (const SocketHandle listener : listeners_) {
    threads_.emplace_back([this, listener] { Serve(listener); });
  }
}

PlainSink::~PlainSink() {
  // Serve checks this flag between waits of at most kTick, then returns so that each thread can be
  // joined.
  stopping_ = true;
  for (auto& thread : threads_) thread.join();
  for (const SocketHandle listener : listeners_) CloseSocket(listener);
}

std::uint64_t PlainSink::NextTotal() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return !totals_.empty(); });
  const std::uint64_t total = totals_.front();
  totals_.pop_front();
  return total;
}

void PlainSink::Serve(SocketHandle listener) {
  SocketLayer& sockets = PlatformSocketLayer();
  std::vector<char> buffer(256 * 1024);
  while (!stopping_) {
    if (!WaitReadable(listener, kTick)) continue;
    Endpoint client;
    std::error_code error;
    const SocketHandle socket = Accept(listener, client, error);
    if (socket == kNoSocket) continue;
    std::string request;
    // Asks only for what is left of the seven request bytes, so no data that follows is swallowed
    // into the request.
    while (request.size() < 7) {
      const auto got = sockets.Receive(socket, {buffer.data(), 7 - request.size()}, {});
      if (!got.ok() || got.value == 0) break;
      request.append(buffer.data(), got.value);
    }
    std::uint64_t total = 0;
    if (request == "REQUEST") {
      sockets.Send(socket, std::string_view("READY"));
      for (;;) {
        const auto got = sockets.Receive(socket, buffer, {});
        if (!got.ok() || got.value == 0) break;
        total += got.value;
      }
    }
    CloseSocket(socket);
    std::lock_guard lock(mutex_);
    // Every accepted connection queues a total, 0 when it did not start with REQUEST, so NextTotal
    // pops one per connection.
    totals_.push_back(total);
    ended_.notify_all();
  }
}

}  // namespace tolvane::bench
