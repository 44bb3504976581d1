#include "cli/approved_image.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <utility>

#include "cli/cli_options.h"
#include "cli/image_signature.h"
#include "digest/sha256_digest.h"

namespace tolvane {
namespace {

constexpr std::size_t kSha256HexLength = 64;

// The name of a sha256sum line whose name is escaped: sha256sum starts such a line with a
// backslash and writes a backslash as \\ and a line end as \n.
std::string Unescaped(std::string_view name) {
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      ++i;
      plain += name[i] == 'n' ? '\n' : name[i];
    } else {
      plain += name[i];
    }
  }
  return plain;
}

std::string FileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

std::optional<std::string> Sha256FromHex(std::string_view text) {
  if (text.size() != kSha256HexLength) return std::nullopt;
  std::string hex;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      hex += c;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      hex += static_cast<char>(c | 0x20);
    } else {
      return std::nullopt;
    }
  }
  return hex;
}

ExpectedSha256 Sha256FromChecksums(std::string_view sums, const std::string& sums_path,
                                   const std::string& image_path) {
  const std::string image = FileName(image_path);
  std::optional<std::string> found;
  std::istringstream lines{std::string(sums)};
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    const bool escaped = line.starts_with('\\');
    std::string_view rest(line);
    if (escaped) rest.remove_prefix(1);
    const auto hex = Sha256FromHex(rest.substr(0, kSha256HexLength));
    rest.remove_prefix(std::min(rest.size(), kSha256HexLength));
    // Two blanks before the name of a text-mode line, a blank and a star before a binary one's.
    if (!hex || !(rest.starts_with("  ") || rest.starts_with(" *"))) continue;
    rest.remove_prefix(2);
    if (FileName(escaped ? Unescaped(rest) : std::string(rest)) != image) continue;
    if (found && *found != *hex) {
      return {{}, "the checksum file " + sums_path + " gives two hashes for " + image};
    }
    found = hex;
  }
  if (!found) return {{}, "the checksum file " + sums_path + " names no " + image};
  return {*found, {}};
}

namespace {

// The SHA-256 of the image, in the one read that gives `signed_file` what its signature is
// checked over; throws FileError when it cannot be read, or when it changed while it was read.
std::string HashSignedImage(const std::string& path, minisign::SignedFile& signed_file) {
  FirmwareFile file(path, FileSharing::kReadersOnly);
  const FileIdentity identity = file.Identity();
  Sha256Digest digest;
  constexpr std::size_t kBlock = 1 << 20;
  const auto buffer = std::make_unique<char[]>(kBlock);
  for (std::size_t got; (got = file.Read({buffer.get(), kBlock})) > 0;) {
    digest.Update({buffer.get(), got});
    signed_file.Update({buffer.get(), got});
  }
  // A hash of bytes that changed under the read names no version of the file.
  if (file.Identity() != identity) {
    throw FileError("the firmware file " + path + " changed while it was hashed");
  }
  file.Close();
  return digest.Finish();
}

Approval Refused(int status, std::string why) {
  return {std::nullopt, std::nullopt, status, std::move(why)};
}

// The checksum file's text, read once: the bytes whose signature is checked are the bytes parsed.
// Read whole, but only so far: a file that is no checksum file is refused.
std::optional<std::string> ReadChecksumFile(const std::string& path, std::string& error) {
  SmallFile file = ReadSmallFile(path, 1 << 20);
  switch (file.failure) {
    case SmallFile::Failure::kNone:
      return std::move(file.text);
    case SmallFile::Failure::kCannotOpen:
      error = "cannot read the checksum file " + path + ": " + file.reason;
      break;
    case SmallFile::Failure::kCannotRead:
      error = "cannot read the checksum file " + path;
      break;
    case SmallFile::Failure::kTooLarge:
      error = "the checksum file " + path + " is too large";
      break;
  }
  return std::nullopt;
}

SignatureFacts Facts(const std::string& path, const std::string& signed_path,
                     const minisign::Signature& signature) {
  return {path, signed_path, minisign::KeyIdText(signature.key_id), signature.trusted_comment};
}

}  // namespace

Approval ApproveImage(const ApprovalRequest& request) {
  std::vector<minisign::PublicKey> keys;
  if (const auto error = ReadTrustedKeys(request.trusted_keys, keys)) {
    return Refused(kExitUsage, *error);
  }
  const std::optional<std::string>& expected = request.expected_sha256;
  Approval approval;
  if (expected && expected->starts_with('@')) {
    const std::string sums_path = expected->substr(1);
    std::string error;
    const auto sums = ReadChecksumFile(sums_path, error);
    if (!sums) return Refused(kExitUsage, error);
    if (!keys.empty()) {
      const std::string path = request.signature_path.value_or(sums_path + ".minisig");
      const OpenedSignature opened = OpenSignature(path, keys);
      if (!opened.refusal.empty()) return Refused(kExitNotApproved, opened.refusal);
      minisign::SignedFile signed_file(opened.signature);
      signed_file.Update(*sums);
      if (const auto failure =
              VerificationFailure(signed_file.Verify(*opened.key), path, sums_path)) {
        return Refused(kExitNotApproved, *failure);
      }
      approval.signature = Facts(path, sums_path, opened.signature);
    }
    const ExpectedSha256 found = Sha256FromChecksums(*sums, sums_path, request.image_path);
    if (!found.error.empty()) return Refused(kExitUsage, found.error);
    approval.sha256 = found.sha256;
  } else if (!keys.empty()) {
    const std::string path = request.signature_path.value_or(request.image_path + ".minisig");
    const OpenedSignature opened = OpenSignature(path, keys);
    if (!opened.refusal.empty()) return Refused(kExitNotApproved, opened.refusal);
    std::error_code unknown;
    if (!opened.signature.prehashed &&
        std::filesystem::file_size(request.image_path, unknown) > minisign::kLargestLegacyFile &&
        !unknown) {
      return Refused(kExitNotApproved,
                     *VerificationFailure(minisign::Verdict::kTooLarge, path, request.image_path));
    }
    // One read of the image gives its SHA-256 and what its signature is checked over.
    minisign::SignedFile signed_file(opened.signature);
    approval.sha256 = HashSignedImage(request.image_path, signed_file);
    if (const auto failure =
            VerificationFailure(signed_file.Verify(*opened.key), path, request.image_path)) {
      return Refused(kExitNotApproved, *failure);
    }
    approval.signature = Facts(path, request.image_path, opened.signature);
    // A hash given as well must be the signed image's.
    if (expected && *approval.sha256 != *expected) {
      return Refused(kExitNotApproved, request.image_path + " is not the approved image: SHA-256 " +
                                           *approval.sha256 + ", expected " + *expected);
    }
  } else {
    approval.sha256 = expected;
  }
  return approval;
}

}  // namespace tolvane
