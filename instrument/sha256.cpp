/*
 * Computes SHA-256 over data fed in pieces. Update gathers bytes into 64-byte blocks and hands
 * whole blocks to a compression function; Finish pads the last block and returns the digest. The
 * compression function is picked once per process: the x86 SHA-instruction version if the
 * processor reports SSSE3, SSE4.1 and SHA, otherwise the portable loop. Both versions update the
 * same eight-word state in place, so they can be swapped freely. Finish resets the object for a
 * new message, and Hex turns a digest into lowercase hex.
 */
#include "sha256.h"

#include <algorithm>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// Set only for x86 builds under GCC or Clang, since cpuid.h and the target attribute below are
// specific to those compilers.
#define TOLVANE_SHA_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tolvane {
namespace sha256_detail {
namespace {

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// `bits` must be 1 to 31; a shift by 32 is undefined. Every caller passes a constant in that
// range.
constexpr std::uint32_t RotateRight(std::uint32_t value, int bits) noexcept {
  return value >> bits | value << (32 - bits);
}

#if TOLVANE_SHA_X86
// Lets these functions use SHA and SSE4.1 instructions without enabling them for the whole file,
// so they may run only after ProcessorHasShaInstructions has returned true.
#define TOLVANE_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four big-endian message words of a block.
TOLVANE_SHA_TARGET inline __m128i LoadWords(const std::uint8_t* block, int part,
                                            __m128i byte_swap) noexcept {
  // The shuffle with `byte_swap` reverses the bytes inside each 32-bit lane, turning the block's
  // big-endian words into native integers.
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part)),
                          byte_swap);
}

// The next four message words, from the sixteen before them (held four to a vector).
TOLVANE_SHA_TARGET inline __m128i NextWords(__m128i w16, __m128i w12, __m128i w8,
                                            __m128i w4) noexcept {
  // msg1 adds the sigma0 term to the words sixteen back, alignr supplies the words seven back from
  // the w8/w4 pair, and msg2 then adds the sigma1 term taken from w4.
  const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4));
  return _mm_sha256msg2_epu32(partial, w4);
}

// Four rounds. The state is kept as the instructions want it: ABEF and CDGH.
TOLVANE_SHA_TARGET inline void FourRounds(__m128i& abef, __m128i& cdgh, __m128i words,
                                          int first_round) noexcept {
  const __m128i constants =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[first_round]));
  __m128i message = _mm_add_epi32(words, constants);
  // Each rnds2 call runs two rounds on the low two message dwords. Each call takes the other
  // vector as the newer half, so the two vectors swap roles every call.
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
  // Moves the high two message dwords down for the next two rounds.
  message = _mm_shuffle_epi32(message, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
}

TOLVANE_SHA_TARGET void CompressWithShaInstructions(std::uint32_t* state,
                                                    const std::uint8_t* blocks,
                                                    std::size_t count) noexcept {
  // Byte-shuffle mask that LoadWords uses.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // Shuffles, alignr and blend turn the state from A..H order into the ABEF and CDGH layout that
  // the instructions expect. The store at the end reverses this.
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<__m128i*>(state)), 0xB1);
  const __m128i hgfe =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<__m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    // Saved so that the state from before the block can be added back after its 64 rounds, as the
    // portable version does.
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w0 = LoadWords(blocks, 0, byte_swap), w1 = LoadWords(blocks, 1, byte_swap);
    __m128i w2 = LoadWords(blocks, 2, byte_swap), w3 = LoadWords(blocks, 3, byte_swap);
    FourRounds(abef, cdgh, w0, 0);
    FourRounds(abef, cdgh, w1, 4);
    FourRounds(abef, cdgh, w2, 8);
    FourRounds(abef, cdgh, w3, 12);
    // Three passes of sixteen rounds. w0..w3 slide as a window over the last sixteen schedule
    // words, and each NextWords call replaces the oldest vector.
    for (int round = 16; round < 64; round += 16) {
      w0 = NextWords(w0, w1, w2, w3);
      FourRounds(abef, cdgh, w0, round);
      w1 = NextWords(w1, w2, w3, w0);
      FourRounds(abef, cdgh, w1, round + 4);
      w2 = NextWords(w2, w3, w0, w1);
      FourRounds(abef, cdgh, w2, round + 8);
      w3 = NextWords(w3, w0, w1, w2);
      FourRounds(abef, cdgh, w3, round + 12);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool ProcessorHasShaInstructions() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when the leaf is unsupported; the result is then false and the portable
  // version is used.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}
#endif

Compressor ChooseCompressor() noexcept {
  const Compressor accelerated = AcceleratedCompressor();
  return accelerated != nullptr ? accelerated : CompressPortable;
}

}  // namespace

// Reads `count` consecutive 64-byte blocks and updates the eight state words in place. Zero blocks
// leave the state unchanged.
void CompressPortable(std::uint32_t* state, const std::uint8_t* blocks,
                      std::size_t count) noexcept {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t words[64];
    for (int i = 0; i < 16; ++i) {
      words[i] = std::uint32_t{blocks[4 * i]} << 24 | std::uint32_t{blocks[4 * i + 1]} << 16 |
                 std::uint32_t{blocks[4 * i + 2]} << 8 | std::uint32_t{blocks[4 * i + 3]};
    }
    // Extends the sixteen loaded words to the 64-word schedule, each word built from four earlier
    // ones.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 =
          RotateRight(words[i - 15], 7) ^ RotateRight(words[i - 15], 18) ^ words[i - 15] >> 3;
      const std::uint32_t s1 =
          RotateRight(words[i - 2], 17) ^ RotateRight(words[i - 2], 19) ^ words[i - 2] >> 10;
      words[i] = words[i - 16] + s0 + words[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
      const std::uint32_t choice = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + choice + kRoundConstants[i] + words[i];
      const std::uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Unsigned addition wraps modulo 2^32, as the algorithm requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

Compressor AcceleratedCompressor() noexcept {
#if TOLVANE_SHA_X86
  // Static local: CPUID is queried only on the first call, and the initialization is thread-safe.
  static const bool available = ProcessorHasShaInstructions();
  return available ? CompressWithShaInstructions : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace sha256_detail

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

void Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept {
  // Chosen on the first call and reused; every later call goes through this pointer.
  static const sha256_detail::Compressor compress = sha256_detail::ChooseCompressor();
  compress(state, blocks, count);
}

}  // namespace

Sha256::Sha256() noexcept : state_(kInitialState) {}

void Sha256::Update(std::span<const char> bytes) noexcept {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t size = bytes.size();
  length_ += size;
  // Tops up a partly filled block first. For example, with 60 bytes buffered and 10 new ones, 4
  // bytes complete the block, it is compressed, and the other 6 are handled below.
  if (buffered_ > 0) {
    const std::size_t taken = std::min(size, block_.size() - buffered_);
    std::memcpy(block_.data() + buffered_, data, taken);
    buffered_ += taken;
    data += taken;
    size -= taken;
    // Still short of a full block: the bytes stay buffered for the next call.
    if (buffered_ < block_.size()) return;
    Compress(state_.data(), block_.data(), 1);
    buffered_ = 0;
  }
  if (size >= 64) {
    // Whole blocks are compressed straight from the caller's memory, without copying them.
    Compress(state_.data(), data, size / 64);
    data += size / 64 * 64;
    size %= 64;
  }
  // The remainder, under 64 bytes, waits in `block_`.
  if (size > 0) std::memcpy(block_.data(), data, size);
  buffered_ = size;
}

Sha256::Digest Sha256::Finish() noexcept {
  const std::uint64_t bit_length = length_ * 8;
  block_[buffered_++] = 0x80;
  // If more than 56 bytes are used after the 0x80, the 8-byte length no longer fits, so an extra
  // zero-filled block is compressed. Example: 56 bytes buffered become 57, which needs the extra
  // block; 55 become 56, which still fit.
  if (buffered_ > 56) {
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(buffered_), block_.end(), 0);
    Compress(state_.data(), block_.data(), 1);
    buffered_ = 0;
  }
  std::fill(block_.begin() + static_cast<std::ptrdiff_t>(buffered_), block_.end() - 8, 0);
  // Writes the bit length big-endian into bytes 56 to 63.
  for (int i = 0; i < 8; ++i) {
    block_[static_cast<std::size_t>(56 + i)] =
        static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
  }
  Compress(state_.data(), block_.data(), 1);

  Digest digest;
  for (std::size_t i = 0; i < state_.size(); ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      // Each state word goes out most significant byte first.
      digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    }
  }
  *this = Sha256();
  return digest;
}

std::string Sha256::Hex(const Digest& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // High nibble first, so 32 digest bytes give 64 characters.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace tolvane
