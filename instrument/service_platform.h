// The few system calls of the upgrade service beside its sockets (which come from the engine):
// Ctrl-C and the files that hold a stored image. One implementation per platform; the service
// itself is the same.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::service_platform {

// Between a folder and a file name in the paths the service prints.
extern const char kPathSeparator;

// Ctrl-C and its kin (SIGINT, SIGTERM, SIGHUP, or the console's control events) set a flag; a
// closed standard output or connection never ends the process (SIGPIPE is ignored).
void InstallStopHandlers();
bool StopRequested();

#ifdef _WIN32
// What the console's control handler does with an event. Ctrl-C and Ctrl-Break ask for a stop.
// After a closed console, a logoff or a shutdown the system ends the process as soon as the
// handler returns: it asks for a stop and then waits, so that the service ends in order (its
// closing line, the connections reported and closed, their incoming files removed) and the
// process exits from main, within the few seconds the system allows (about 5 for a close). Any
// other event is left to the next handler.
enum class ConsoleEventAnswer { kPass, kStop, kStopAndWait };
ConsoleEventAnswer AnswerConsoleEvent(unsigned long event);
#endif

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
