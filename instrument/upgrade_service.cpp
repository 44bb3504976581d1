// The simulated upgrade service's accept loop. The main thread accepts; each upgrade runs on a
// thread of its own, up to --parallel of them, and a client beyond them is turned away at once.
// Every wait lasts at most a tick so that Ctrl-C is noticed even when a signal lands just before a
// call.
#include "instrument/upgrade_service.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/socket_layer.h"
#include "engine/socket_listening.h"
#include "instrument/save_folder.h"
#include "instrument/service_output.h"
#include "instrument/service_platform.h"
#include "instrument/session.h"

namespace tolvane {
namespace {

// Answers `reply` and closes, having read what arrived already, so that the close is no reset.
void TurnAway(SocketHandle connection, std::string_view reply) {
  SocketLayer& sockets = PlatformSocketLayer();
  sockets.Send(connection, reply);
  ShutdownSend(connection);
  if (WaitReadable(connection, std::chrono::milliseconds(0))) {
    char request[64];
    sockets.Receive(connection, request, {});
  }
  CloseSocket(connection);
}

// The threads that serve upgrades, at most `limit` at once.
class SessionThreads {
 public:
  explicit SessionThreads(unsigned limit) : limit_(limit) {}
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads() { JoinAll(); }

  // Runs `serve` on a thread of its own, which prints the line it returns; false when `limit`
  // of them run already. The slot is free again before the line is printed, so that a client
  // that reads the line and connects again is served.
  template <typename Serve>
  bool TryStart(Serve serve, ServiceOutput& output) {
    if (running_ >= limit_) return false;
    JoinFinished();
    Entry& entry = entries_.emplace_back();
    ++running_;
    try {
      entry.thread = std::thread([this, &entry, &output, serve = std::move(serve)]() mutable {
        std::string line = serve();
        --running_;
        output.Line(std::move(line));
        entry.finished = true;
      });
    } catch (const std::system_error&) {  // no thread to be had: as busy as can be
      --running_;
      entries_.pop_back();
      return false;
    }
    return true;
  }

  void JoinAll() {
    for (Entry& entry : entries_) entry.thread.join();
    entries_.clear();
  }

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void JoinFinished() {
    entries_.remove_if([](Entry& entry) {
      if (!entry.finished) return false;
      entry.thread.join();
      return true;
    });
  }

  const unsigned limit_;
  std::atomic<unsigned> running_{0};
  std::list<Entry> entries_;  // a list: a running thread holds a reference to its entry
};

}  // namespace

int RunUpgradeService(const ServiceOptions& options) {
  if (const std::error_code error = PlatformSocketLayer().Start()) {
    std::fprintf(stderr, "tolvane-instrument: cannot start Windows Sockets: %s\n",
                 error.message().c_str());
    return 1;
  }
  service_platform::InstallStopHandlers();
  ServiceOutput output;
  if (options.log_file && !output.OpenLog(*options.log_file)) {
    std::fprintf(stderr, "tolvane-instrument: cannot open the log %s: %s\n",
                 options.log_file->c_str(), std::strerror(errno));
    return 1;
  }
  std::optional<SaveFolder> save;
  std::vector<std::string> stale;
  if (options.save_dir) {
    // Left by a service that was killed while an image came in, where files cannot be unnamed.
    stale = service_platform::RemoveStaleIncoming(*options.save_dir);
    std::string error;
    save.emplace(*options.save_dir);
    if (!save->Usable(error)) {
      std::fprintf(stderr, "tolvane-instrument: %s\n", error.c_str());
      return 1;
    }
  }

  const Endpoint at{options.listen_address, options.port};
  std::error_code listen_error;
  const SocketHandle listener = Listen(at, kLongestBacklog, listen_error);
  if (listener == kNoSocket) {
    std::fprintf(stderr, "tolvane-instrument: cannot listen on %s: %s\n", EndpointText(at).c_str(),
                 listen_error.message().c_str());
    return 1;
  }
  // Every line about a connection names the address served, so that the lines of instruments
  // side by side tell which one spoke.
  const std::string served = EndpointText({at.address, LocalEndpoint(listener).port});
  output.Line("listening on " + served);
  for (const auto& path : stale) output.Line("removed a half-received image: " + path);

  SessionThreads sessions(options.parallel);
  unsigned long connections = 0;
  while (!service_platform::StopRequested() &&
         (options.count == 0 || connections < options.count)) {
    if (!WaitReadable(listener, kTick)) continue;  // look at Ctrl-C again
    Endpoint peer_endpoint;
    std::error_code accept_error;
    const SocketHandle connection = Accept(listener, peer_endpoint, accept_error);
    if (connection == kNoSocket) {
      // A client that left before it was taken is no matter; anything else, such as running out
      // of descriptors, is waited out.
      if (!IsReset(SocketErrorFromPlatform(accept_error.value()))) {
        std::this_thread::sleep_for(kTick);
      }
      continue;
    }
    ++connections;
    // '[' rather than "[": mingw's GCC 12 warns wrongly about a one-letter literal + string.
    std::string label = '[' + std::to_string(connections) + "] " + served + ' ';
    std::string peer = EndpointText(peer_endpoint);
    const bool started = sessions.TryStart(
        [&options, &output, &save, connection, label, peer] {
          return ServeUpgrade(options, output, save ? &*save : nullptr, connection, label, peer);
        },
        output);
    if (!started) {
      // An instrument flashes one image at a time: a client that would wait is told so at once.
      TurnAway(connection, kBusyReply);
      output.Line(label + "from " + peer + " announced - received - sha256 - busy (turned away)");
    }
  }
  CloseSocket(listener);
  sessions.JoinAll();
  // Said at every orderly end: Ctrl-C, SIGTERM, SIGHUP, a closed console or --count connections.
  output.Line("stopped listening on " + served +
              "; connections served: " + std::to_string(connections));
  return output.LogWhole() ? 0 : 1;
}

}  // namespace tolvane
