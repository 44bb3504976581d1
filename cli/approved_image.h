// The approved image: a run told which SHA-256 to expect (as hex, or as a sha256sum file naming
// the image) hashes the image (ImageHashes) before any instrument is reached and refuses any
// other, and its transfers send only the version of the file that was hashed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/firmware_file.h"

namespace tolvane {

// 64 hexadecimal digits in either case, as lower-case hex; none for any other text.
std::optional<std::string> Sha256FromHex(std::string_view text);

struct ExpectedSha256 {
  std::string sha256;  // lower-case hex
  std::string error;   // when there is none: why, in words
};

// The hash `expected` (as the command line admits it: lower-case hex, or @FILE) stands for: the
// hex itself, or the one that FILE, in the format of sha256sum ("HEX  NAME" or "HEX *NAME" a
// line), gives for the file name of `image_path`.
ExpectedSha256 ResolveExpectedSha256(const std::string& expected, const std::string& image_path);

struct HashedImage {
  std::string sha256;     // lower-case hex
  FileIdentity identity;  // the version of the file that was hashed
};

}  // namespace tolvane
