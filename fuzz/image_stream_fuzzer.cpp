// tolvane-instrument's reading of what follows "REQUEST" against a plain reading of the rule, for
// reads that tell nothing of how the bytes arrived: the size text is the longest run of leading
// digits written as a size text is written (no leading zero, at most 20 digits, within 64 bits),
// and the stream is complete when it announces exactly the bytes after it. The verdict and the
// image must not depend on how the stream is cut into reads.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/upload_decoder.h"

namespace {

using tolvane::UploadDecoder;
using tolvane::UploadSummary;
using tolvane::UploadVerdict;

struct Decoded {
  UploadSummary summary;
  std::string image;  // what the reading of the verdict was given; the image when complete
};

// Feeds `stream` in pieces whose lengths cycle through `cuts` (each 1 to 256).
Decoded Decode(std::string_view stream, std::string_view cuts) {
  UploadDecoder decoder;
  std::vector<std::string> images(UploadDecoder::kMaxSizeDigits + 1);
  for (std::size_t at = 0, cut = 0; at < stream.size(); ++cut) {
    const std::size_t length =
        cuts.empty() ? stream.size() : 1 + static_cast<unsigned char>(cuts[cut % cuts.size()]);
    for (const auto& slice : decoder.Feed(stream.substr(at, length), true)) {
      images[slice.size_digits].append(slice.bytes.data(), slice.bytes.size());
    }
    at += std::min(length, stream.size() - at);
  }
  const UploadSummary summary = decoder.Finish();
  return {summary, images[summary.size_digits]};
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
  if (whole.summary.verdict != pieces.summary.verdict ||
      whole.summary.announced != pieces.summary.announced ||
      whole.summary.received != pieces.summary.received ||
      whole.summary.size_too_large != pieces.summary.size_too_large ||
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
  if (stream[0] != '0' && !SizeText(stream, leading)) {
    // Leading digits beyond any 64-bit length: short, counting what follows all of them.
    if (!summary.size_too_large || summary.verdict != UploadVerdict::kShort ||
        summary.received != stream.size() - leading) {
      std::abort();
    }
    return 0;
  }
  // Otherwise the verdict weighs the longest size text among the leading digits.
  std::size_t longest = 0;
  for (std::size_t digits = 1; digits <= std::min(leading, UploadDecoder::kMaxSizeDigits);
       ++digits) {
    if (SizeText(stream, digits)) longest = digits;
  }
  const std::uint64_t announced = *SizeText(stream, longest);
  const std::uint64_t received = stream.size() - longest;
  const UploadVerdict verdict = received == announced  ? UploadVerdict::kComplete
                                : received < announced ? UploadVerdict::kShort
                                                       : UploadVerdict::kLong;
  if (summary.size_too_large || summary.size_digits != longest || summary.announced != announced ||
      summary.received != received || summary.verdict != verdict ||
      (verdict == UploadVerdict::kComplete && whole.image != stream.substr(longest))) {
    std::abort();
  }
  return 0;
}
