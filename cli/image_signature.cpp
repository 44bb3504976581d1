/*
 * Reads the station's trusted minisign keys and a signature file, each through ReadSmallFile,
 * which opens only a regular file and reads no more than one byte past a size limit. OpenSignature
 * parses the signature and pairs it with the trusted key whose ID it names, or gives a refusal in
 * words. VerificationFailure turns minisign's verdict into the message for a signature that did
 * not verify.
 */
#include "cli/image_signature.h"

#include <filesystem>
#include <istream>

#include "cli/input_files.h"

namespace tolvane {
namespace {

// Far above any key or signature minisign writes: its trusted comment ends at 8 KiB.
constexpr std::size_t kLargestKeyOrSignature = 16 << 10;

}  // namespace

SmallFile ReadSmallFile(const std::string& path, std::size_t largest) {
  SmallFile small;
  OpenedFile opened = OpenRegularFile(path);
  if (opened.fd < 0) {
    small.failure = SmallFile::Failure::kCannotOpen;
    small.reason = std::move(opened.error);
    return small;
  }
  PatientReader reader(opened.fd, true, std::nullopt);
  std::istream file(&reader);
  // One byte more than `largest` is asked for, so a file of exactly `largest` bytes passes while a
  // longer one leaves gcount at largest + 1; with 16384 as the limit, a 20000-byte file reads
  // 16385 bytes and is marked kTooLarge.
  small.text.resize(largest + 1);
  file.read(small.text.data(), std::ssize(small.text));
  if (reader.error() != 0) {
    small.failure = SmallFile::Failure::kCannotRead;
    return small;
  }
  small.text.resize(static_cast<std::size_t>(file.gcount()));
  if (small.text.size() > largest) small.failure = SmallFile::Failure::kTooLarge;
  return small;
}

std::optional<std::string> ReadTrustedKeys(const std::vector<std::string>& paths,
                                           std::vector<minisign::PublicKey>& keys) {
  for (const std::string& path : paths) {
    const SmallFile file = ReadSmallFile(path, kLargestKeyOrSignature);
    if (file.failure == SmallFile::Failure::kCannotOpen) {
      return "cannot read the trusted key " + path + ": " + file.reason;
    }
    std::string error = "too large";
    const auto key = file.failure == SmallFile::Failure::kNone
                         ? minisign::ReadPublicKey(file.text, error)
                         : std::nullopt;
    // A key that could not be read whole and one that does not parse are refused alike. The first
    // bad path ends the loop, and keys added before it stay in `keys`.
    if (!key) return "the trusted key " + path + " is not a minisign public key: " + error;
    keys.push_back(*key);
  }
  return std::nullopt;
}

OpenedSignature OpenSignature(const std::string& path,
                              const std::vector<minisign::PublicKey>& keys) {
  OpenedSignature opened;
  std::error_code error;
  // Only a path known to be absent is called missing; when existence cannot be told, the read
  // below runs and its own failure gives the reason.
  if (!std::filesystem::exists(path, error) && !error) {
    opened.refusal = path + ": missing signature";
    return opened;
  }
  const SmallFile file = ReadSmallFile(path, kLargestKeyOrSignature);
  switch (file.failure) {
    case SmallFile::Failure::kNone:
      break;
    case SmallFile::Failure::kCannotOpen:
      opened.refusal = path + ": unreadable signature (" + file.reason + ")";
      return opened;
    case SmallFile::Failure::kCannotRead:
      opened.refusal = path + ": unreadable signature";
      return opened;
    case SmallFile::Failure::kTooLarge:
      opened.refusal = path + ": malformed signature (too large)";
      return opened;
  }
  std::string malformed;
  const auto signature = minisign::ReadSignature(file.text, malformed);
  if (!signature) {
    opened.refusal = path + ": malformed signature (" + malformed + ")";
    return opened;
  }
  opened.signature = *signature;
  // Every trusted key is compared, so the last one with a matching ID is taken; with no match, the
  // signature stays filled in but the wrong-key refusal is set.
  for (const auto& key : keys) {
    if (key.id == signature->key_id) opened.key = &key;
  }
  if (opened.key == nullptr) {
    opened.refusal = path + ": wrong key: made with key ID " +
                     minisign::KeyIdText(signature->key_id) + ", which is not trusted";
  }
  return opened;
}

std::optional<std::string> VerificationFailure(minisign::Verdict verdict, const std::string& path,
                                               const std::string& signed_path) {
  using minisign::Verdict;
  switch (verdict) {
    case Verdict::kVerified:
      return std::nullopt;
    case Verdict::kSignatureFails:
      return path + ": signature does not verify for " + signed_path;
    case Verdict::kCommentFails:
      return path + ": trusted comment does not verify";
    case Verdict::kTooLarge:
      // Shifting right by ten divides the limit by 1024, so it is shown in KiB with any remainder
      // dropped.
      return path + ": legacy signature of a file over " +
             std::to_string(minisign::kLargestLegacyFile >> 10) +
             " KiB, more than can be checked in that form (sign it in minisign's default, "
             "prehashed form)";
  }
  // Reached only for a verdict outside the values listed above.
  return path + ": signature does not verify";
}

}  // namespace tolvane
