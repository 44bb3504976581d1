// What an upgrade connection carries after "REQUEST": the image size as decimal digits, then the
// image, with nothing between them. Images may begin with digits, so the stream alone does not
// always tell which of the leading digits are the size. The client sends the size text in a send
// of its own: when it arrived alone, it is the size. Otherwise each reading of the leading digits
// is followed to the end of the stream, and a verdict is given only where it holds under every
// reading that fits (no more bytes came than it announces): complete when the one reading that
// fits is whole, short when every one that fits is short, long when none fits. When one is whole
// and another short, the upload is ambiguous: never a whole upload called short, nor a cut one
// ("500000" and 49,999 bytes, whole under "50000") called complete. Memory stays constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolvane {

enum class UploadVerdict {
  kComplete,   // exactly the announced number of image bytes arrived
  kShort,      // fewer image bytes than announced
  kLong,       // more image bytes than announced
  kAmbiguous,  // whole under a reading with fewer digits, short under every leading digit
  kNoSize,     // nothing, or something other than digits, came where the size belongs
};

// A reading of the leading digits: how many of them it takes as the size text, the size they
// announce, and the image bytes that came after them.
struct SizeReading {
  std::size_t size_digits = 0;
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
};

struct UploadSummary {
  UploadVerdict verdict = UploadVerdict::kNoSize;
  // The reading of the verdict: the size text that arrived alone, or else the longest size text
  // among the leading digits (all of them, unless they begin with a zero or go past 64 bits).
  std::size_t size_digits = 0;
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
  // The leading digits announce more than any 64-bit length (over 20 digits, or beyond 2^64 - 1):
  // `announced` is 0 and `received` counts the bytes after every leading digit.
  bool size_too_large = false;
  // kAmbiguous: the reading with fewer digits under which exactly the announced bytes came.
  SizeReading whole;
};

class UploadDecoder {
 public:
  // Enough digits for any 64-bit length.
  static constexpr std::size_t kMaxSizeDigits = 20;

  // Takes the next bytes of the connection, as one receive got them. `capped`: the receive took
  // as much as it asked for, so that more may have been there, and the bytes tell nothing of how
  // they arrived. Returns the part of `bytes` that is image under the settled reading while that
  // reading fits (empty before it is settled); it stays valid as long as `bytes` does.
  std::span<const char> Feed(std::span<const char> bytes, bool capped = false) noexcept;

  // The verdict as things stand, for a client that has closed now.
  UploadSummary Finish() const noexcept;

  // The announced size and the image bytes received as the line shows them: the number, for a
  // size too large the digits received (at most kMaxSizeDigits of them, then "..." when there
  // were more), "-" when no size came; for an ambiguous upload the whole reading's, " or ", and
  // that of every leading digit.
  std::string AnnouncedText(const UploadSummary& summary) const;
  static std::string ReceivedText(const UploadSummary& summary);

  // The reading that is the size: the size text that arrived alone, once more has come after it;
  // otherwise, once a byte that is not a digit (or a digit past kMaxSizeDigits) has come, the one
  // that takes every leading digit as the size; until then none. A complete upload is complete
  // under it.
  std::optional<std::size_t> settled_size_digits() const noexcept;
  // Image bytes so far under the settled reading; 0 before it is settled.
  std::uint64_t settled_image_bytes() const noexcept;

 private:
  struct Reading {
    bool possible = false;   // the digits form a size text: no leading zero, no overflow
    bool fits = false;       // no more bytes have come than it announces
    std::uint64_t size = 0;  // its announced size
  };

  void TakeDigits(std::span<const char> bytes) noexcept;
  std::optional<std::size_t> LongestPossibleReading() const noexcept;
  std::optional<std::size_t> SizeTextAlone() const noexcept;
  // Exactly the bytes it announces have come after it.
  bool Whole(std::size_t size_digits) const noexcept;
  UploadSummary VerdictOf(std::size_t size_digits) const noexcept;
  UploadSummary VerdictOfEveryLeadingDigit() const noexcept;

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
  std::array<char, kMaxSizeDigits> head_{};             // the first bytes of the stream
  std::size_t head_size_ = 0;
};

const char* VerdictText(UploadVerdict verdict) noexcept;

}  // namespace tolvane
