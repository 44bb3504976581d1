/*
 * Drives the minisign program to make key pairs and signatures in a test's temporary folder, and
 * reads a key id back from a public key file it wrote. Unavailable says when the program cannot be
 * found, so callers can skip. MakeKeyPair and Sign build minisign's argument lists and hand them
 * to Run, which runs minisign with the folder as its working directory, so bare file names land
 * there, and they return the absolute path of the file written. On Windows, Run starts a shell
 * under Wine and waits for a status file; elsewhere, a shell changes into the folder and execs
 * minisign.
 */
#include "tests/tools/minisign_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/child_process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tolvane::testing {
namespace {

#ifdef _WIN32
std::wstring Wide(const std::string& text) {
  // One UTF-16 unit never takes less than one UTF-8 byte, so twice the byte count plus one is room
  // enough.
  std::wstring wide(text.size() * 2 + 1, L'\0');
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           wide.data(), static_cast<int>(wide.size()));
  // MultiByteToWideChar returns 0 on failure, which leaves an empty string.
  wide.resize(static_cast<std::size_t>(std::max(length, 0)));
  return wide;
}
#endif

}  // namespace

std::string Minisign::Unavailable() {
  // Both must hold: a path was configured, and it exists under TOLVANE_HOST_ROOT, which the
  // literal concatenation prefixes to it.
  if (std::string_view(TOLVANE_MINISIGN_PATH).empty() ||
      !std::filesystem::exists(TOLVANE_HOST_ROOT TOLVANE_MINISIGN_PATH)) {
    return "minisign is not installed (Debian: minisign): no key pair can be made";
  }
  return {};
}

#ifdef _WIN32
// A Linux program under Wine runs detached, with no handle to wait on (nor do the test kit's jobs
// take it). So a shell runs it in the folder and leaves its exit status in a file as it ends,
// and the folder's change notifications say when to look for that file.
void Minisign::Run(const std::vector<std::string>& arguments) const {
  const std::string status_path = dir_.path() + "/.minisign-status";
  std::error_code ignored;
  // A status file left from an earlier run would end the wait loop at once, so it is removed
  // first.
  std::filesystem::remove(status_path, ignored);
  // The shell writes the exit status to a .new file and then renames it, so the status file
  // appears complete. Waiting on mere existence could otherwise read a half-written file. $0 is
  // minisign's path and "$@" its arguments.
  std::string command_line =
      "\"" TOLVANE_HOST_ROOT
      "/bin/sh\" -c \"\\\"$0\\\" \\\"$@\\\"; echo $? >.minisign-status.new && "
      "mv .minisign-status.new .minisign-status\" \"" TOLVANE_MINISIGN_PATH "\"";
  for (const auto& argument : arguments) command_line += " \"" + argument + "\"";
  const std::wstring folder = Wide(dir_.path());
  // This is set up before the process starts so that a quick rename is not missed. It watches only
  // name changes in this folder, which the rename produces.
  const HANDLE changes =
      ::FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(changes, INVALID_HANDLE_VALUE);
  std::wstring wide_command = Wide(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const bool started = ::CreateProcessW(nullptr, wide_command.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, folder.c_str(), &startup, &process);
  // The wait is bounded to 60 s in all. Each wait takes the time left, rounded up to whole
  // milliseconds, and FindNextChangeNotification re-arms the handle after each signal. The loop
  // never runs if the process did not start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (started && !std::filesystem::exists(status_path, ignored) &&
         std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ::WaitForSingleObject(changes, static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0)));
    ::FindNextChangeNotification(changes);
  }
  ::FindCloseChangeNotification(changes);
  ASSERT_TRUE(started) << "cannot start " << command_line;
  // Anything other than a status of 0 written by the shell fails the test, whether minisign failed
  // or the wait ran out.
  EXPECT_EQ(ReadFile(status_path), "0\n") << command_line;
}
#else
void Minisign::Run(const std::vector<std::string>& arguments) const {
  // In the folder, with file names alone, as under Wine.
  std::vector<std::string> command{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path(),
                                   TOLVANE_MINISIGN_PATH};
  // Everything after minisign's path in "$@" becomes minisign's own arguments, and exec makes its
  // exit status the shell's.
  command.insert(command.end(), arguments.begin(), arguments.end());
  const Finished minisign = RunToEnd(command);
  ASSERT_EQ(minisign.status, 0) << minisign.out << minisign.err;
}
#endif

std::string Minisign::MakeKeyPair(const std::string& name) const {
  // -W leaves the secret key without a password. The secret key's path is not returned; Sign finds
  // it again by NAME.
  Run({"-G", "-W", "-p", name + ".pub", "-s", name + ".key"});
  return dir_.path() + "/" + name + ".pub";
}

std::string Minisign::Sign(const std::string& file, const std::string& key,
                           const std::string& trusted_comment, bool legacy) const {
  std::vector<std::string> arguments{"-S", "-s", key + ".key", "-m", file, "-t", trusted_comment};
  if (legacy) arguments.push_back("-l");
  Run(arguments);
  // This relies on minisign's default output name, which is the signed file's name plus .minisig,
  // written in the folder.
  return dir_.path() + "/" + file + ".minisig";
}

std::string Minisign::KeyId(const std::string& name) const {
  const std::string key = ReadFile(dir_.path() + "/" + name + ".pub");
  constexpr std::string_view kComment = "untrusted comment: minisign public key ";
  // The returned text can never match a real key id, so a comparison fails with a readable
  // message.
  if (!key.starts_with(kComment)) return "(no key id in " + name + ".pub)";
  // The id is the rest of the first line after the prefix. With no newline, the count wraps to a
  // huge value and substr takes the text up to its end.
  return key.substr(kComment.size(), key.find('\n') - kComment.size());
}

}  // namespace tolvane::testing
