// The few system calls the upgrade service makes: Ctrl-C, sockets that wake every tick, and the
// files that hold a stored image. One implementation per platform; the service itself is the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::service_platform {

// Every wait lasts at most this long, so that Ctrl-C and the idle limit are noticed.
constexpr auto kTick = std::chrono::milliseconds(200);

// Between a folder and a file name in the paths the service prints.
extern const char kPathSeparator;

// Ctrl-C and its kin (SIGINT/SIGTERM, or the console's control events) set a flag.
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

// One send call; a peer that has left already is seen by the next receive.
void SendOnce(Socket connection, std::string_view bytes);

// Waits at most a tick; true once the peer has closed or reset the connection.
bool HangUpWithinTick(Socket connection);

// Closes the socket; with `reset`, with RST at once (linger 0), as a crashing instrument would.
void CloseSocket(Socket socket, bool reset);

// A file of our own under a fresh hidden name in a folder, while an image comes in; published
// under a given name without replacing anything, or removed.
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

  enum class Published { kDone, kNameTaken, kFailed };
  // Gives the contents, with `prefix` in front, the name `path` when no file has it yet.
  Published PublishAs(const std::string& path, std::string_view prefix, std::string& error);

  // Closes and removes the file, when there is one.
  void Discard();

 private:
  static constexpr std::intptr_t kNoHandle = -1;  // -1 and INVALID_HANDLE_VALUE alike
  std::string path_;
  std::intptr_t handle_ = kNoHandle;
};

}  // namespace tolvane::service_platform
