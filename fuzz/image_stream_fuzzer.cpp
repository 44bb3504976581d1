// tolvane-instrument's reading of what follows "REQUEST" against a plain reading of the rule, for
// reads that tell nothing of how the bytes arrived. A reading takes leading digits written as a
// size text is written (no leading zero, at most 20 digits, within 64 bits) as the size, or every
// leading digit when they announce more than any 64-bit length; it fits when no more bytes came
// after it than it announces, and is whole when exactly those came. The verdict is complete when
// one reading fits and it is whole, ambiguous when more fit and one of them is whole, short when
// every one that fits is short, and long when none fits; it is told against every leading digit,
// and the image is the one after them. Neither may depend on how the stream is cut into reads.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "instrument/upload_decoder.h"

namespace {

using tolvane::UploadDecoder;
using tolvane::UploadSummary;
using tolvane::UploadVerdict;

struct Decoded {
  UploadSummary summary;
  std::string image;  // what came under the settled reading; the image when complete
};

// Feeds `stream` in pieces whose lengths cycle through `cuts` (each 1 to 256).
Decoded Decode(std::string_view stream, std::string_view cuts) {
  UploadDecoder decoder;
  std::string image;
  for (std::size_t at = 0, cut = 0; at < stream.size(); ++cut) {
    const std::size_t length =
        cuts.empty() ? stream.size() : 1 + static_cast<unsigned char>(cuts[cut % cuts.size()]);
    const auto bytes = decoder.Feed(stream.substr(at, length), true);
    image.append(bytes.data(), bytes.size());
    at += std::min(length, stream.size() - at);
  }
  return {decoder.Finish(), image};
}

bool Same(const UploadSummary& a, const UploadSummary& b) {
  return a.verdict == b.verdict && a.size_digits == b.size_digits && a.announced == b.announced &&
         a.received == b.received && a.size_too_large == b.size_too_large &&
         a.whole.size_digits == b.whole.size_digits && a.whole.announced == b.whole.announced &&
         a.whole.received == b.whole.received;
}

// The size a run of `digits` leading characters announces, if it is a size text.
std::optional<std::uint64_t> SizeText(std::string_view stream, std::size_t digits) {
  if (digits == 0 || digits > stream.size() || digits > UploadDecoder::kMaxSizeDigits) return {};
  const std::string_view text = stream.substr(0, digits);
  if (text.size() > 1 && text[0] == '0') return {};
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size()) return {};
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte says how many of the following bytes describe the cuts; the rest is the stream.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t cut_bytes =
      std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 8, input.size() - 1);
  const std::string_view cuts = input.substr(1, cut_bytes);
  const std::string_view stream = input.substr(1 + cut_bytes);

  const Decoded whole = Decode(stream, {});
  const Decoded pieces = Decode(stream, cuts);
  if (!Same(whole.summary, pieces.summary) ||
      (whole.summary.verdict == UploadVerdict::kComplete && whole.image != pieces.image)) {
    std::abort();
  }

  const UploadSummary& summary = whole.summary;
  if ((summary.verdict == UploadVerdict::kNoSize) !=
      (stream.empty() || stream[0] < '0' || stream[0] > '9')) {
    std::abort();
  }
  if (summary.verdict == UploadVerdict::kNoSize) return 0;

  const std::size_t leading = std::min(stream.find_first_not_of("0123456789"), stream.size());
  // Leading digits beyond any 64-bit length: a reading that every stream fits, short.
  const bool too_large = stream[0] != '0' && !SizeText(stream, leading);
  std::size_t fitting = too_large ? 1 : 0;
  std::size_t longest = 0;  // the longest size text among the leading digits
  std::optional<std::size_t> whole_digits;
  for (std::size_t digits = 1; digits <= std::min(leading, UploadDecoder::kMaxSizeDigits);
       ++digits) {
    const auto announced = SizeText(stream, digits);
    if (!announced) continue;
    longest = digits;
    const std::uint64_t received = stream.size() - digits;
    if (received <= *announced) ++fitting;
    if (received == *announced) whole_digits = digits;
  }
  const UploadVerdict verdict = whole_digits && fitting == 1 ? UploadVerdict::kComplete
                                : whole_digits               ? UploadVerdict::kAmbiguous
                                : fitting > 0                ? UploadVerdict::kShort
                                                             : UploadVerdict::kLong;
  if (summary.verdict != verdict || summary.size_too_large != too_large) std::abort();
  if (too_large
          ? summary.received != stream.size() - leading
          : summary.size_digits != longest || summary.announced != *SizeText(stream, longest) ||
                summary.received != stream.size() - longest) {
    std::abort();
  }
  if (verdict == UploadVerdict::kAmbiguous &&
      (summary.whole.size_digits != *whole_digits ||
       summary.whole.announced != *SizeText(stream, *whole_digits) ||
       summary.whole.received != stream.size() - *whole_digits)) {
    std::abort();
  }
  if (verdict == UploadVerdict::kComplete && whole.image != stream.substr(longest)) std::abort();
  return 0;
}
