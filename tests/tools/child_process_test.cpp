// The test kit ends what it starts: a child of the kit ends with the program that started it,
// however that program ends (here: killed, with no chance to clean up), and not before, not even
// when the thread that started it has ended (kit_parent is the program in between); a loopback
// peer ends with its test, also when no client came.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/loopback_peer.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

TEST(ChildProcessTest, ChildEndsWhenTheProgramThatStartedItIsKilled) {
  ChildProcess parent({TOLVANE_KIT_PARENT_PATH, "start-child"});
  const auto line = parent.ReadLine();
  ASSERT_TRUE(line && line->starts_with("child ")) << parent.err();
  testing::ProcessWatch child(std::stol(line->substr(6)));

  parent.Kill();
  EXPECT_EQ(parent.Wait(), testing::kKilledStatus);
  EXPECT_TRUE(child.AwaitEnd(60s)) << "the child outlived the program that started it";
}

#ifdef __linux__
// The kernel sends a child's parent-death signal when the thread that forked it ends.
TEST(ChildProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  const auto finished = testing::RunToEnd({TOLVANE_KIT_PARENT_PATH, "start-child-on-thread"});
  if (finished.status == 77) GTEST_SKIP() << "this kernel has no pidfd for a thread";
  EXPECT_EQ(finished.status, 128 + SIGTERM)
      << "not ended by kit_parent's SIGTERM: it died with the thread that started it\n"
      << finished.err;
}
#endif

// Its patience for a client that never comes (20 s) is no wait at the end of a test.
TEST(LoopbackPeerTest, EndsAtOnceWhenNoClientCame) {
  const auto started = std::chrono::steady_clock::now();
  { const testing::LoopbackPeer peer; }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the peer waited for a client";
}

}  // namespace
}  // namespace tolvane
