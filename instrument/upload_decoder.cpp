/*
 * Splits the start of an upgrade stream into a decimal size text and the image after it, without
 * knowing where the digits stop. Feed must see every received piece in order: it keeps the first
 * kMaxSizeDigits bytes, parses the leading digits once, and keeps a Reading per digit count with
 * its announced size and whether it still fits. settled_size_digits picks one reading, Feed
 * returns the image under it, and Finish and the text helpers build a summary from the same table,
 * in constant memory.
 */
#include "upload_decoder.h"

#include <algorithm>
#include <limits>

namespace tolvane {
namespace {

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint64_t>::max();

// Where the image under a reading ends in the stream; a size too large to end is never reached.
std::uint64_t ImageEnd(std::size_t size_digits, std::uint64_t size) noexcept {
  // Saturates instead of wrapping: a 20-digit size near 2^64 - 1 plus its digits would otherwise
  // wrap to a small end and drop a reading that still fits.
  return size > kMaxLength - size_digits ? kMaxLength : size + size_digits;
}

}  // namespace

std::span<const char> UploadDecoder::Feed(std::span<const char> bytes, bool capped) noexcept {
  // Only the first call can record a size text sent alone; a capped receive may have merged it
  // with image bytes, so it records nothing.
  if (pieces_++ == 0 && !capped && !bytes.empty() && bytes.size() <= kMaxSizeDigits &&
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    first_piece_digits_ = bytes.size();
  }
  // Where this piece starts in the stream, used below to map stream positions into `bytes`.
  const std::uint64_t offset = stream_bytes_;
  stream_bytes_ += bytes.size();
  TakeDigits(bytes);
  for (std::size_t digits = 1; digits <= kMaxSizeDigits; ++digits) {
    // A reading that stops fitting never fits again, since stream_bytes_ only grows and fits is
    // set only when its digit first arrives.
    Reading& reading = readings_[digits];
    // More has come than it announces.
    if (reading.fits && stream_bytes_ > ImageEnd(digits, reading.size)) reading.fits = false;
  }

  // The settled reading's image begins in the call that settles it, or later.
  const auto settled = settled_size_digits();
  if (!settled || !readings_[*settled].fits) return {};
  // The image starts at the stream position equal to the digit count. Example: one piece "5hello"
  // gives reading 1 with size 5, ended by 'h'; offset 0, start 1, so "hello" is returned.
  const std::uint64_t start = std::max<std::uint64_t>(offset, *settled);
  if (start >= stream_bytes_) return {};
  return bytes.subspan(static_cast<std::size_t>(start - offset));
}

void UploadDecoder::TakeDigits(std::span<const char> bytes) noexcept {
  // head_ is filled before the loop, so head_[0] is already there when the leading-zero rule reads
  // it.
  const std::size_t head_taken = std::min(bytes.size(), head_.size() - head_size_);
  std::copy_n(bytes.begin(), head_taken, head_.begin() + static_cast<std::ptrdiff_t>(head_size_));
  head_size_ += head_taken;

  for (const char byte : bytes) {
    if (size_text_ended_) return;
    if (byte < '0' || byte > '9') {
      size_text_ended_ = digits_ended_ = true;
      return;
    }
    ++size_text_digits_;  // past kMaxSizeDigits only counted, to tell how long the text was
    // Digits past kMaxSizeDigits end the parse but are still counted in size_text_digits_ until a
    // non-digit.
    if (leading_digits_ == kMaxSizeDigits) digits_ended_ = true;
    if (digits_ended_) continue;
    const auto digit = static_cast<std::uint64_t>(byte - '0');
    // value * 10 + digit stays within 64 bits exactly when value <= (max - digit) / 10; once this
    // fails the value stops growing and no longer reading becomes possible.
    value_overflowed_ = value_overflowed_ || value_ > (kMaxLength - digit) / 10;
    if (!value_overflowed_) value_ = value_ * 10 + digit;
    ++leading_digits_;
    // A size text has no leading zero: "0" announces an empty image, "05" is not a size.
    const bool possible = !value_overflowed_ && (leading_digits_ == 1 || head_[0] != '0');
    // fits starts equal to possible and is checked against the stream length in Feed after the
    // whole piece is taken.
    readings_[leading_digits_] = {possible, possible, value_};
  }
}

std::optional<std::size_t> UploadDecoder::LongestPossibleReading() const noexcept {
  for (std::size_t digits = leading_digits_; digits > 0; --digits) {
    if (readings_[digits].possible) return digits;
  }
  return std::nullopt;
}

std::optional<std::size_t> UploadDecoder::SizeTextAlone() const noexcept {
  // A second piece is needed, so that something came after the lone digits, and they must form a
  // possible reading.
  if (pieces_ < 2 || !first_piece_digits_ || !readings_[*first_piece_digits_].possible) {
    return std::nullopt;
  }
  return first_piece_digits_;
}

bool UploadDecoder::Whole(std::size_t size_digits) const noexcept {
  const Reading& reading = readings_[size_digits];
  return reading.fits && stream_bytes_ == ImageEnd(size_digits, reading.size);
}

std::optional<std::size_t> UploadDecoder::settled_size_digits() const noexcept {
  if (const auto alone = SizeTextAlone()) return alone;
  // While digits are still arriving a longer reading may yet appear, so nothing settles.
  if (!digits_ended_) return std::nullopt;
  return LongestPossibleReading();
}

std::uint64_t UploadDecoder::settled_image_bytes() const noexcept {
  const auto digits = settled_size_digits();
  // Counts every byte past the size text, including any beyond what the reading announces.
  return digits ? stream_bytes_ - *digits : 0;
}

UploadSummary UploadDecoder::VerdictOf(std::size_t size_digits) const noexcept {
  const std::uint64_t size = readings_[size_digits].size;
  // A reading's digits are part of the stream, so this subtraction cannot wrap.
  const std::uint64_t received = stream_bytes_ - size_digits;
  const UploadVerdict verdict = Whole(size_digits) ? UploadVerdict::kComplete
                                : received < size  ? UploadVerdict::kShort
                                                   : UploadVerdict::kLong;
  return {verdict, size_digits, size, received};
}

UploadSummary UploadDecoder::VerdictOfEveryLeadingDigit() const noexcept {
  // With a nonzero first digit the reading of every leading digit announces more than any 64-bit
  // length.
  if (size_text_digits_ > 0 && head_[0] != '0' &&
      (size_text_digits_ > kMaxSizeDigits || value_overflowed_)) {
    // Short, whatever follows.
    UploadSummary summary{UploadVerdict::kShort, leading_digits_, 0,
                          stream_bytes_ - size_text_digits_};
    summary.size_too_large = true;
    return summary;
  }
  const auto digits = LongestPossibleReading();
  if (!digits) return {};
  return VerdictOf(*digits);
}

UploadSummary UploadDecoder::Finish() const noexcept {
  if (const auto alone = SizeTextAlone()) return VerdictOf(*alone);
  UploadSummary summary = VerdictOfEveryLeadingDigit();
  if (summary.verdict != UploadVerdict::kShort) return summary;
  // Short under every leading digit, and so under every reading with fewer that fits, unless
  // one of them is whole. (Two readings are never both whole: a longer one announces more and
  // leaves fewer bytes for its image.)
  for (std::size_t digits = 1; digits <= leading_digits_; ++digits) {
    // The loop also visits the longest reading, which is short here and so never whole.
    if (Whole(digits)) {
      summary.verdict = UploadVerdict::kAmbiguous;
      summary.whole = {digits, readings_[digits].size, stream_bytes_ - digits};
      break;
    }
  }
  return summary;
}

std::string UploadDecoder::AnnouncedText(const UploadSummary& summary) const {
  if (summary.verdict == UploadVerdict::kNoSize) return "-";
  std::string text;
  if (summary.size_too_large) {
    // leading_digits_ never exceeds head_'s kMaxSizeDigits bytes, and those bytes are the leading
    // digits.
    text.assign(head_.data(), leading_digits_);
    if (size_text_digits_ > kMaxSizeDigits) text += "...";
  } else {
    text = std::to_string(summary.announced);
  }
  if (summary.verdict != UploadVerdict::kAmbiguous) return text;
  return std::to_string(summary.whole.announced) + " or " + text;
}

std::string UploadDecoder::ReceivedText(const UploadSummary& summary) {
  if (summary.verdict == UploadVerdict::kNoSize) return "-";
  std::string text = std::to_string(summary.received);
  if (summary.verdict != UploadVerdict::kAmbiguous) return text;
  return std::to_string(summary.whole.received) + " or " + text;
}

const char* VerdictText(UploadVerdict verdict) noexcept {
  switch (verdict) {
    case UploadVerdict::kComplete:
      return "complete";
    case UploadVerdict::kShort:
      return "short";
    case UploadVerdict::kLong:
      return "long";
    case UploadVerdict::kAmbiguous:
      return "ambiguous";
    case UploadVerdict::kNoSize:
      return "no size";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace tolvane
