// What an upgrade connection carries after "REQUEST": the image size as decimal digits, then the
// image, with nothing between them. Images may begin with digits, so the stream alone does not
// always tell which of the leading digits are the size. The client sends the size text in a send
// of its own: when it arrived alone, it is the size. Otherwise every leading digit is, and a
// shorter reading never wins, for it could make a stream cut short look whole ("500000" and 49,999
// bytes is not a whole image of 50,000). Every reading is followed along until the end, each with
// its own share of the bytes; memory stays constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

enum class UploadVerdict {
  kComplete,  // exactly the announced number of image bytes arrived
  kShort,     // fewer image bytes than announced
  kLong,      // more image bytes than announced
  kNoSize,    // nothing, or something other than digits, came where the size belongs
};

struct UploadSummary {
  UploadVerdict verdict = UploadVerdict::kNoSize;
  std::size_t size_digits = 0;  // how many leading bytes the reading takes as the size text
  std::uint64_t announced = 0;  // the size under that reading
  std::uint64_t received = 0;   // image bytes under that reading
  // The leading digits announce more than any 64-bit length (over 20 digits, or beyond 2^64 - 1):
  // `announced` is 0 and `received` counts the bytes after every leading digit.
  bool size_too_large = false;
};

class UploadDecoder {
 public:
  // Enough digits for any 64-bit length.
  static constexpr std::size_t kMaxSizeDigits = 20;

  // The part of some fed bytes that is image under the reading with `size_digits` digits.
  struct ImageSlice {
    std::size_t size_digits = 0;
    std::span<const char> bytes;
  };

  // Takes the next bytes of the connection, as one receive got them. `capped`: the receive took
  // as much as it asked for, so that more may have been there, and the bytes tell nothing of how
  // they arrived. Returns, for each reading that still fits, the part of `bytes` that is its image
  // (readings whose image has not begun yet are left out). The result stays valid until the next
  // call.
  std::span<const ImageSlice> Feed(std::span<const char> bytes, bool capped = false) noexcept;

  // The verdict as things stand, for a client that has closed now, under the settled reading, or
  // for a stream whose digits never ended, the one that takes every leading digit as the size.
  // Leading digits that announce more than 64 bits hold are short, whatever follows.
  UploadSummary Finish() const noexcept;

  // The announced size as the client wrote it: the number, or for a size too large the digits
  // received (at most kMaxSizeDigits of them, then "..." when there were more).
  std::string AnnouncedText(const UploadSummary& summary) const;

  std::uint64_t stream_bytes() const noexcept { return stream_bytes_; }
  // The reading that is the size: the size text that arrived alone, once more has come after it;
  // otherwise, once a byte that is not a digit (or a digit past kMaxSizeDigits) has come, the one
  // that takes every leading digit as the size; until then none.
  std::optional<std::size_t> settled_size_digits() const noexcept;
  // Image bytes so far under the settled reading; 0 before it is settled.
  std::uint64_t settled_image_bytes() const noexcept;
  // The first bytes of the stream, up to kMaxSizeDigits of them: what a reading with fewer digits
  // than the settled one counts as the start of its image.
  std::string_view head() const noexcept { return {head_.data(), head_size_}; }

 private:
  struct Reading {
    bool possible = false;   // the digits form a size text: no leading zero, no overflow
    bool fits = false;       // no more bytes have come than it announces
    std::uint64_t size = 0;  // its announced size
  };

  void TakeDigits(std::span<const char> bytes) noexcept;
  std::optional<std::size_t> LongestPossibleReading() const noexcept;
  std::optional<std::size_t> SizeTextAlone() const noexcept;
  UploadSummary VerdictOf(std::size_t size_digits) const noexcept;

  std::uint64_t stream_bytes_ = 0;
  std::uint64_t pieces_ = 0;
  std::optional<std::size_t> first_piece_digits_;  // the first piece was this many digits alone
  std::size_t leading_digits_ = 0;                 // counted up to kMaxSizeDigits
  bool digits_ended_ = false;           // a non-digit, or a digit past kMaxSizeDigits, has come
  std::uint64_t size_text_digits_ = 0;  // every leading digit, counted until a non-digit
  bool size_text_ended_ = false;
  std::uint64_t value_ = 0;  // the leading digits as a number, while it fits
  bool value_overflowed_ = false;
  std::array<Reading, kMaxSizeDigits + 1> readings_{};  // by number of size digits
  std::array<char, kMaxSizeDigits> head_{};
  std::size_t head_size_ = 0;
  std::array<ImageSlice, kMaxSizeDigits> slices_{};
};

const char* VerdictText(UploadVerdict verdict) noexcept;

}  // namespace tolvane
