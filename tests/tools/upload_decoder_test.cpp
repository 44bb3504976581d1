// How the simulated instrument splits what follows "REQUEST" into size text and image, whatever
// pieces the bytes arrive in.
#include "instrument/upload_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
namespace {

struct DecodedUpload {
  UploadSummary summary;
  std::string announced, received;  // as the instrument's line shows them
  std::string image;                // what came under the settled reading, in order
};

// `capped`: every read filled its buffer, so the pieces tell nothing of how the bytes arrived.
DecodedUpload Decode(const std::vector<std::string>& pieces, bool capped = false) {
  UploadDecoder decoder;
  std::string image;
  for (const auto& piece : pieces) {
    const auto bytes = decoder.Feed(piece, capped);
    image.append(bytes.data(), bytes.size());
  }
  const UploadSummary summary = decoder.Finish();
  return {summary, decoder.AnnouncedText(summary), decoder.ReceivedText(summary), image};
}

std::vector<std::string> OneByOne(const std::string& stream) {
  std::vector<std::string> pieces;
  for (const char byte : stream) pieces.emplace_back(1, byte);
  return pieces;
}

std::vector<std::string> RandomPieces(const std::string& stream, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 5000)(random);
    pieces.push_back(stream.substr(at, length));
    at += length;
  }
  return pieces;
}

std::string Digits(std::size_t count) {
  std::string digits;
  for (std::size_t i = 0; i < count; ++i) digits += static_cast<char>('0' + (i * 7 + 3) % 10);
  return digits;
}

struct Outcome {
  UploadVerdict verdict;
  std::string announced, received;  // as the line shows them
  std::string image = "";           // checked for complete uploads
};

struct Case {
  const char* what;
  std::vector<std::string> pieces;  // as a client's sends arrived: the size text alone first
  Outcome as_sent;
  // When the reads tell nothing of how the bytes arrived, a size text among digits that go on
  // into the image cannot be told apart: where that changes the verdict, this one (never
  // complete).
  std::optional<Outcome> pieces_unknown = std::nullopt;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class UploadDecoderTable : public ::testing::TestWithParam<Case> {};

// Each case as the sends arrived, and then cut as reads that tell nothing of it: in one piece,
// byte by byte and in random pieces.
TEST_P(UploadDecoderTable, VerdictHoldsUnderEveryReadingThatFits) {
  const Case& c = GetParam();
  std::string stream;
  for (const auto& piece : c.pieces) stream += piece;
  const std::vector<std::vector<std::string>> cuts = {
      c.pieces, {stream}, OneByOne(stream), RandomPieces(stream, 1)};
  for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
    SCOPED_TRACE(cut);
    const bool as_sent = cut == 0;
    const Outcome& expected = as_sent || !c.pieces_unknown ? c.as_sent : *c.pieces_unknown;
    const DecodedUpload decoded = Decode(cuts[cut], !as_sent);
    EXPECT_EQ(VerdictText(decoded.summary.verdict), std::string(VerdictText(expected.verdict)));
    EXPECT_EQ(decoded.announced, expected.announced);
    EXPECT_EQ(decoded.received, expected.received);
    if (expected.verdict == UploadVerdict::kComplete) {
      EXPECT_EQ(decoded.image, expected.image);
    }
  }
}

const std::string kLongDigitImage = Digits(100000);
// A megabyte led by "12": read with the digits before it, it could be sized 10485761 or
// 104857612 as well.
const std::string kMegabyteLedByDigits = "12" + std::string((1u << 20) - 2, 'x');

constexpr auto kComplete = UploadVerdict::kComplete;
constexpr auto kShort = UploadVerdict::kShort;
constexpr auto kLong = UploadVerdict::kLong;
constexpr auto kAmbiguous = UploadVerdict::kAmbiguous;
constexpr auto kNoSize = UploadVerdict::kNoSize;

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadDecoderTable,
    ::testing::Values(
        Case{"digits then image", {"5", "hello"}, {kComplete, "5", "5", "hello"}},
        Case{"digits and image in one read", {"5hello"}, {kComplete, "5", "5", "hello"}},
        Case{"empty image", {"0"}, {kComplete, "0", "0", ""}},
        // The size text alone, then an image that starts with digits: the size text stands.
        // Read together, the upload is whole under the size text and short under every leading
        // digit: neither can be said.
        Case{"image starting with digits",
             {"10", "0123456789"},
             {kComplete, "10", "10", "0123456789"},
             Outcome{kAmbiguous, "10 or 100123456789", "10 or 0"}},
        Case{"image starting with digits, then letters",
             {"13", "0123456789abc"},
             {kComplete, "13", "13", "0123456789abc"},
             Outcome{kAmbiguous, "13 or 130123456789", "13 or 3"}},
        Case{"one digit image after one digit size",
             {"1", "1"},
             {kComplete, "1", "1", "1"},
             Outcome{kAmbiguous, "1 or 11", "1 or 0"}},
        // Three readings fit (7, 8 and 9 digits): the line names the whole one and every
        // leading digit.
        Case{"megabyte led by digits",
             {"1048576", kMegabyteLedByDigits},
             {kComplete, "1048576", "1048576", kMegabyteLedByDigits},
             Outcome{kAmbiguous, "1048576 or 104857612", "1048576 or 1048574"}},
        Case{"long image of digits only",
             {"100000", kLongDigitImage},
             {kComplete, "100000", "100000", kLongDigitImage},
             Outcome{kAmbiguous, "100000 or 10000030741852963074...", "100000 or 0"}},
        Case{"size and image of digits in one read",
             {"100123456789"},
             {kAmbiguous, "10 or 100123456789", "10 or 0"}},
        // A stream cut short that a shorter reading of the size would make whole: "50000" and
        // the "0" that ends the size text, then 49,999 bytes. Never complete.
        Case{"cut stream that looks whole under fewer digits",
             {"500000", std::string(49'999, 'x')},
             {kShort, "500000", "49999"},
             Outcome{kAmbiguous, "50000 or 500000", "50000 or 49999"}},
        // Nothing came after the digits to tell that they arrived alone: "5" and "00000" read
        // together would look the same.
        Case{"digits alone that fewer digits would make whole",
             {"500000"},
             {kAmbiguous, "5 or 500000", "5 or 0"}},
        Case{"client stopped early", {"12", "abc"}, {kShort, "12", "3"}},
        Case{"size only", {"123"}, {kShort, "123", "0"}},
        Case{"more than announced", {"3", "abcdef"}, {kLong, "3", "6"}},
        Case{"leading zero is no size text", {"05abc"}, {kLong, "0", "4"}},
        Case{"largest 64-bit size",
             {"18446744073709551615x"},
             {kShort, "18446744073709551615", "1"}},
        // Sizes past 64 bits are shown as sent, never as a shorter number the client did not send.
        Case{"just past the largest 64-bit size",
             {"18446744073709551616", "x"},
             {kShort, "18446744073709551616", "1"}},
        Case{"more digits than any size",
             {"999999999999999999999", "9999abc"},
             {kShort, "99999999999999999999...", "3"}},
        Case{"nothing after the request", {}, {kNoSize, "-", "-"}},
        Case{"no digits", {"abc"}, {kNoSize, "-", "-"}}),
    [](const ::testing::TestParamInfo<Case>& case_info) {
      std::string name = case_info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// The settled reading is what the fault options count image bytes by: every leading digit where
// the reads tell nothing of how the bytes arrived, the size text where it arrived alone.
TEST(UploadDecoder, ImageBytesCountFromTheEndOfTheSizeText) {
  UploadDecoder capped;
  capped.Feed(std::string_view("104"), true);
  EXPECT_FALSE(capped.settled_size_digits());
  EXPECT_EQ(capped.settled_image_bytes(), 0u);
  capped.Feed(std::string_view("8576abcdef"), true);
  EXPECT_EQ(capped.settled_size_digits(), 7u);
  EXPECT_EQ(capped.settled_image_bytes(), 6u);

  UploadDecoder alone;
  alone.Feed(std::string_view("104"));
  EXPECT_FALSE(alone.settled_size_digits());  // known once something follows it
  alone.Feed(std::string_view("8576abcdef"));
  EXPECT_EQ(alone.settled_size_digits(), 3u);
  EXPECT_EQ(alone.settled_image_bytes(), 10u);
}

}  // namespace
}  // namespace tolvane
