/*
 * Table-driven checks of two protocol helpers: IsReadyReply must accept a reply only when its text
 * before the first zero byte is exactly READY, and FormatSizeText must write any 64-bit length as
 * plain decimal digits.
 */
#include "engine/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

using namespace std::string_literals;

TEST(ReadyReply, AcceptsExactlyReadyUpToTheFirstZeroByte) {
  const struct {
    std::string received;
    bool accepted;
  } cases[] = {
      {"READY", true},
      {"READY\0\0\0"s, true},
      {"READY\0junk"s, true},  // nothing after the first zero byte counts
      {"ready", false},
      {"READY\r\n", false},
      {"READY ", false},
      {" READY", false},
      {"READ", false},
      {"READYY", false},
      {"", false},
      {"\0READY"s, false},
      {"READY" + std::string(95, 'x'), false},  // a full buffer with no zero byte
  };
  // Each failure message shows the received text between quotes, so trailing blanks or line ends
  // are visible.
  for (const auto& c : cases) {
    EXPECT_EQ(IsReadyReply(c.received), c.accepted) << '"' << c.received << '"';
  }
}

// UINT64_MAX has twenty digits, so a SizeTextBuffer must hold at least twenty characters for the
// last case to pass.
TEST(SizeText, IsTheExactLengthInPlainDecimal) {
  const struct {
    std::uint64_t length;
    std::string text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {4096, "4096"},
      {1048576, "1048576"},
      {4294967296 + 1, "4294967297"},  // past 32 bits: never truncated
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SizeTextBuffer buffer;
    EXPECT_EQ(FormatSizeText(c.length, buffer), c.text);
  }
}

}  // namespace
}  // namespace tolvane
