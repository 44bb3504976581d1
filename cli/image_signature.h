// The signature that approves an image: minisign's, by one of the keys the station trusts, read
// from its file and checked over the very bytes that are then used: the image as it is hashed, or
// the checksum file as it is parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "digest/minisign.h"

namespace tolvane {

// A small file of the approval (a key, a signature, a checksum file), read whole but only so far:
// it must be a regular file (a FIFO or a device such as /dev/zero is refused at once, never read
// without end), and one too large for any of these is refused.
struct SmallFile {
  enum class Failure { kNone, kCannotOpen, kCannotRead, kTooLarge };
  std::string text;
  Failure failure = Failure::kNone;
  std::string reason;  // with kCannotOpen: what the system said
};
SmallFile ReadSmallFile(const std::string& path, std::size_t largest);

// Adds the public key in each of `paths`; the error's words when one cannot be read or is no
// minisign public key.
std::optional<std::string> ReadTrustedKeys(const std::vector<std::string>& paths,
                                           std::vector<minisign::PublicKey>& keys);

// The signature file at `path` and the trusted key that made it; `refusal` instead when it is
// missing, malformed or by a key not trusted.
struct OpenedSignature {
  minisign::Signature signature;
  const minisign::PublicKey* key = nullptr;
  std::string refusal;
};
OpenedSignature OpenSignature(const std::string& path,
                              const std::vector<minisign::PublicKey>& keys);

// The words for a signature at `path` of `signed_path` that did not verify; none when it did.
std::optional<std::string> VerificationFailure(minisign::Verdict verdict, const std::string& path,
                                               const std::string& signed_path);

}  // namespace tolvane
