// A keyed tag of bytes given piece by piece (GMAC over AES-128, by libgcrypt), to tell whether two
// readings of an image were the same bytes without hashing either a second time.
//
// The key is random, made once per process, and never leaves it; no tag is ever shown or stored.
// GMAC is a polynomial in a secret of the key evaluated over the bytes: two different byte
// strings of n 16-byte blocks give the same tag for at most n of the 2^128 secrets, so a writer
// that cannot read our memory passes a change unnoticed with a chance of at most n / 2^128, no
// better than guessing a 128-bit value. Tags are compared only with tags of the same key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tolvane {

class KeyedTag {
 public:
  using Key = std::array<std::uint8_t, 16>;
  using Tag = std::array<std::uint8_t, 16>;

  // A key from the system's cryptographic random generator. Throws std::runtime_error when it
  // gives none.
  static Key NewKey();

  // Throws std::runtime_error when GMAC is not available.
  explicit KeyedTag(const Key& key);
  KeyedTag(const KeyedTag&) = delete;
  KeyedTag& operator=(const KeyedTag&) = delete;
  ~KeyedTag();

  void Update(std::span<const char> bytes);
  // The tag of everything given to Update; the object starts over afterwards.
  Tag Finish();
  // Whether everything given to Update has `expected` for its tag, compared in constant time;
  // the object starts over afterwards.
  bool Matches(const Tag& expected);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane
