// The approved image: a run told which SHA-256 to expect (as hex, or as a sha256sum file naming
// the image), or which keys to trust for its signature (of the image, or of that checksum file),
// checks the image before any instrument is reached and refuses any other, and its transfers
// send only the version of the file that was checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/minisign.h"
#include "engine/firmware_file.h"

namespace tolvane {

// 64 hexadecimal digits in either case, as lower-case hex; none for any other text.
std::optional<std::string> Sha256FromHex(std::string_view text);

struct ExpectedSha256 {
  std::string sha256;  // lower-case hex
  std::string error;   // when there is none: why, in words
};

// The hash that `sums`, the text of the checksum file `sums_path` in the format of sha256sum
// ("HEX  NAME" or "HEX *NAME" a line), gives for the file name of `image_path`.
ExpectedSha256 Sha256FromChecksums(std::string_view sums, const std::string& sums_path,
                                   const std::string& image_path);

// The signature that approved an image.
struct SignatureFacts {
  std::string path;         // the signature file
  std::string signed_path;  // the file it signs: the image, or the checksum file
  std::string key_id;       // as minisign shows it
  std::string trusted_comment;
};

// The version of the image hashed before anything was connected.
struct HashedImage {
  std::string sha256;                       // lower-case hex
  FileIdentity identity;                    // the version of the file that was hashed
  bool approved = false;                    // its hash was asked for: the run sends no other
  std::optional<SignatureFacts> signature;  // the signature that approved it, if one did
};

struct ApprovalRequest {
  std::string image_path;
  std::optional<std::string> expected_sha256;  // lower-case hex, or @FILE
  std::vector<std::string> trusted_keys;       // minisign public key files
  std::optional<std::string> signature_path;   // instead of IMAGE.minisig or FILE.minisig
};

struct Approval {
  // The SHA-256 the image must have, when anything was asked of it: the one given, the one the
  // checksum file gives, or that of the image whose signature verified.
  std::optional<std::string> sha256;
  std::optional<SignatureFacts> signature;  // the signature that approved it, if one did
  int refusal_status = 0;                   // the exit status when the image is refused
  std::string refusal;                      // and why, in words
};

// What `request` asks of the image: with trusted keys, a signature by one of them (of the
// checksum file when the hash comes from one, else of the image, in a read of it that takes its
// SHA-256 too), and the hash the image must have. The run's hash of the image (ImageHashes) is
// then held to it. Throws FileError when the image must be read for its signature and cannot be.
Approval ApproveImage(const ApprovalRequest& request);

}  // namespace tolvane
