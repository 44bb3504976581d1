// A program that starts a child with the test kit, for the kit's own test:
//   kit_parent idle                   prints "idle", then waits to be ended
//   kit_parent start-child            starts "kit_parent idle", prints "child <id>" once the child
//                                     runs, then waits to be ended
//   kit_parent start-child-on-thread  (Linux) starts that child on a thread of its own, which then
//                                     ends; once the thread is gone, ends the child with SIGTERM
//                                     and exits with the child's exit status (77: this kernel has
//                                     no pidfd for a thread)
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

using tolvane::testing::ChildProcess;

[[noreturn]] void WaitToBeEnded() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

#ifdef __linux__
int StartChildOnThread(const std::vector<std::string>& idle) {
  constexpr unsigned kPidfdThread = O_EXCL;  // PIDFD_THREAD: a pidfd for one thread
  std::unique_ptr<ChildProcess> child;
  int thread_end = -1;
  std::thread([&] {
    thread_end = static_cast<int>(::syscall(SYS_pidfd_open, ::gettid(), kPidfdThread));
    child = std::make_unique<ChildProcess>(idle);
    // It runs the program now: whatever it was told before exec holds.
    if (child->ReadLine() != "idle") child.reset();
  }).join();
  if (thread_end < 0) return 77;
  if (!child) return 1;
  // Readable once the thread is gone, after the kernel has sent the parent-death signal of any
  // child that the thread forked itself.
  pollfd gone{thread_end, POLLIN, 0};
  if (::poll(&gone, 1, 60'000) != 1) return 1;
  child->Signal(SIGTERM);  // too late to count if it was killed already
  return child->Wait();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  const std::vector<std::string> idle{argv[0], "idle"};
  if (mode == "idle") {
    std::cout << "idle" << std::endl;
    WaitToBeEnded();
  }
  if (mode == "start-child") {
    ChildProcess child(idle);
    if (child.ReadLine() != "idle") return 1;
    std::cout << "child " << child.id() << std::endl;
    WaitToBeEnded();
  }
#ifdef __linux__
  if (mode == "start-child-on-thread") return StartChildOnThread(idle);
#endif
  std::cerr << "Usage: kit_parent idle|start-child|start-child-on-thread\n";
  return 64;
}
