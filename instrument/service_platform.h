// The few system calls the upgrade service makes: Ctrl-C, sockets that wake every tick, and the
// files that hold a stored image. One implementation per platform; the service itself is the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::service_platform {

// Every wait lasts at most this long, so that Ctrl-C and the idle limit are noticed.
constexpr auto kTick = std::chrono::milliseconds(200);

// Between a folder and a file name in the paths the service prints.
extern const char kPathSeparator;

// Ctrl-C and its kin (SIGINT, SIGTERM, SIGHUP, or the console's control events) set a flag; a
// closed standard output or connection never ends the process (SIGPIPE is ignored).
void InstallStopHandlers();
bool StopRequested();

// Whatever the socket calls need first; false with the reason (a whole message) in `error`.
bool StartNetwork(std::string& error);
void StopNetwork();

// A socket as the system knows it: a descriptor on POSIX, a SOCKET on Windows.
using Socket = std::uintptr_t;
inline constexpr Socket kNoSocket = ~Socket{0};

// Listens on address:port (host order; port 0 picks one); kNoSocket with the reason in `error`.
Socket OpenListener(std::uint32_t address, std::uint16_t port, std::uint16_t& bound_port,
                    std::string& error);

enum class Accepted {
  kConnection,
  kNothingYet,  // a tick went by, a signal came, or a client left before it was taken
  kFailed       // anything else, such as running out of descriptors
};

// Waits at most a tick for a connection; the peer's address and port in host order.
Accepted AcceptWithinTick(Socket listener, Socket& connection, std::uint32_t& peer_address,
                          std::uint16_t& peer_port);

enum class Received { kData, kClosed, kReset, kFailed, kNothingYet };

// One receive call of at most `into.size()` bytes, waiting at most a tick.
Received ReceiveWithinTick(Socket connection, std::span<char> into, std::size_t& got);

enum class Sent { kSent, kReset, kFailed };

// One send call. A peer that reset the connection before it is told here, not by a receive.
Sent SendOnce(Socket connection, std::string_view bytes);

// Waits at most a tick without reading: kClosed or kReset once the peer has closed or reset the
// connection, otherwise kNothingYet.
Received HangUpWithinTick(Socket connection);

// Answers `reply`, reads what has arrived already (so that the close is no reset) and closes.
void TurnAway(Socket connection, std::string_view reply);

// Closes the socket; with `reset`, with RST at once (linger 0), as a crashing instrument would.
void CloseSocket(Socket socket, bool reset);

// Where the system allows it (O_TMPFILE on Linux) an incoming image has no name until it is
// published; elsewhere it is a hidden file whose name starts with this, removed by
// RemoveStaleIncoming when a service was killed before it could remove it itself.
inline constexpr std::string_view kIncomingPrefix = ".upgrade-incoming-";

// A file of our own in a folder, while an image comes in; published under a given name without
// replacing anything, or removed.
class IncomingFile {
 public:
  IncomingFile() = default;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile() { Discard(); }

  // Makes a new file in `dir`; false with the reason in `error`.
  bool Create(const std::string& dir, std::string& error);
  bool is_open() const { return handle_ != kNoHandle; }

  // Appends all of `bytes`; false with the reason in `error`.
  bool Write(std::span<const char> bytes, std::string& error);

  // Appends the whole of `source`; false with the reason in `error`.
  bool AppendCopyOf(const IncomingFile& source, std::string& error);

  enum class Published { kDone, kNameTaken, kFailed };
  // Gives the file the name `path` when no file has it yet. Discard() afterwards either way.
  Published PublishAs(const std::string& path, std::string& error);

  // Closes and removes the file, when there is one.
  void Discard();

 private:
  static constexpr std::intptr_t kNoHandle = -1;  // -1 and INVALID_HANDLE_VALUE alike
  std::string path_;                              // empty while the file has no name
  std::intptr_t handle_ = kNoHandle;
};

// Removes the incoming files in `dir` that no running service holds; returns their paths.
std::vector<std::string> RemoveStaleIncoming(const std::string& dir);

}  // namespace tolvane::service_platform
