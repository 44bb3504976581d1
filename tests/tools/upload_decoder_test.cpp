// How the simulated instrument splits what follows "REQUEST" into size text and image, whatever
// pieces the bytes arrive in.
#include "instrument/upload_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tolvane {
namespace {

struct DecodedUpload {
  UploadSummary summary;
  std::string announced;  // as the instrument's line shows it
  std::string image;      // what the reading of the verdict was given, in order
};

// `capped`: every read filled its buffer, so the pieces tell nothing of how the bytes arrived.
DecodedUpload Decode(const std::vector<std::string>& pieces, bool capped = false) {
  UploadDecoder decoder;
  std::vector<std::string> images(UploadDecoder::kMaxSizeDigits + 1);
  for (const auto& piece : pieces) {
    for (const auto& slice : decoder.Feed(piece, capped)) {
      images[slice.size_digits].append(slice.bytes.data(), slice.bytes.size());
    }
  }
  const UploadSummary summary = decoder.Finish();
  return {summary, decoder.AnnouncedText(summary), images[summary.size_digits]};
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

struct Case {
  const char* what;
  std::vector<std::string> pieces;  // as a client's sends arrived: the size text alone first
  UploadVerdict verdict;
  std::string announced;
  std::uint64_t received;
  std::string image;  // checked for complete uploads
  // When the reads tell nothing of how the bytes arrived, a size text among digits that go on
  // into the image cannot be told apart: then every leading digit is the size (and these).
  std::optional<std::string> ambiguous_announced = std::nullopt;
  std::uint64_t ambiguous_received = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class UploadDecoderTable : public ::testing::TestWithParam<Case> {};

// Each case as the sends arrived, and then cut as reads that tell nothing of it: in one piece,
// byte by byte and in random pieces. Only where the size text cannot be told from the image does
// the verdict change, and then never to complete.
TEST_P(UploadDecoderTable, VerdictByTheSizeTextAloneOrEveryLeadingDigit) {
  const Case& c = GetParam();
  std::string stream;
  for (const auto& piece : c.pieces) stream += piece;
  const std::vector<std::vector<std::string>> cuts = {
      c.pieces, {stream}, OneByOne(stream), RandomPieces(stream, 1)};
  for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
    SCOPED_TRACE(cut);
    const bool as_sent = cut == 0;
    const DecodedUpload decoded = Decode(cuts[cut], !as_sent);
    if (!as_sent && c.ambiguous_announced) {
      EXPECT_EQ(VerdictText(decoded.summary.verdict), std::string("short"));
      EXPECT_EQ(decoded.announced, *c.ambiguous_announced);
      EXPECT_EQ(decoded.summary.received, c.ambiguous_received);
      continue;
    }
    EXPECT_EQ(VerdictText(decoded.summary.verdict), std::string(VerdictText(c.verdict)));
    if (c.verdict == UploadVerdict::kNoSize) continue;
    EXPECT_EQ(decoded.announced, c.announced);
    EXPECT_EQ(decoded.summary.received, c.received);
    if (c.verdict == UploadVerdict::kComplete) {
      EXPECT_EQ(decoded.image, c.image);
    }
  }
}

const std::string kLongDigitImage = Digits(100000);

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadDecoderTable,
    ::testing::Values(
        Case{"digits then image", {"5", "hello"}, UploadVerdict::kComplete, "5", 5, "hello"},
        Case{"digits and image in one read", {"5hello"}, UploadVerdict::kComplete, "5", 5, "hello"},
        Case{"empty image", {"0"}, UploadVerdict::kComplete, "0", 0, ""},
        Case{"image starting with digits",
             {"10", "0123456789"},
             UploadVerdict::kComplete,
             "10",
             10,
             "0123456789",
             "100123456789",
             0},
        Case{"image starting with digits, then letters",
             {"13", "0123456789abc"},
             UploadVerdict::kComplete,
             "13",
             13,
             "0123456789abc",
             "130123456789",
             3},
        Case{"one digit image after one digit size",
             {"1", "1"},
             UploadVerdict::kComplete,
             "1",
             1,
             "1",
             "11",
             0},
        Case{"long image of digits only",
             {"100000", kLongDigitImage},
             UploadVerdict::kComplete,
             "100000",
             100000,
             kLongDigitImage,
             "10000030741852963074...",
             0},
        // A stream cut short that a shorter reading of the size would make whole: "50000" and
        // the "0" that ends the size text, then 49,999 bytes. Never complete.
        Case{"cut stream that looks whole under fewer digits",
             {"500000", std::string(49'999, 'x')},
             UploadVerdict::kShort,
             "500000",
             49'999,
             "",
             "500000",
             49'999},
        Case{"size text alone that fewer digits would make whole",
             {"500000"},
             UploadVerdict::kShort,
             "500000",
             0,
             "",
             "500000",
             0},
        Case{"client stopped early", {"12", "abc"}, UploadVerdict::kShort, "12", 3, ""},
        Case{"size only", {"123"}, UploadVerdict::kShort, "123", 0, ""},
        Case{"more than announced", {"3", "abcdef"}, UploadVerdict::kLong, "3", 6, ""},
        Case{"leading zero is no size text", {"05abc"}, UploadVerdict::kLong, "0", 4, ""},
        Case{"largest 64-bit size",
             {"18446744073709551615x"},
             UploadVerdict::kShort,
             "18446744073709551615",
             1,
             ""},
        // Sizes past 64 bits are shown as sent, never as a shorter number the client did not send.
        Case{"just past the largest 64-bit size",
             {"18446744073709551616", "x"},
             UploadVerdict::kShort,
             "18446744073709551616",
             1,
             ""},
        Case{"more digits than any size",
             {"999999999999999999999", "9999abc"},
             UploadVerdict::kShort,
             "99999999999999999999...",
             3,
             ""},
        Case{"nothing after the request", {}, UploadVerdict::kNoSize, "", 0, ""},
        Case{"no digits", {"abc"}, UploadVerdict::kNoSize, "", 0, ""}),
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
  EXPECT_EQ(capped.head(), "1048576abcdef");

  UploadDecoder alone;
  alone.Feed(std::string_view("104"));
  EXPECT_FALSE(alone.settled_size_digits());  // known once something follows it
  alone.Feed(std::string_view("8576abcdef"));
  EXPECT_EQ(alone.settled_size_digits(), 3u);
  EXPECT_EQ(alone.settled_image_bytes(), 10u);
}

}  // namespace
}  // namespace tolvane
