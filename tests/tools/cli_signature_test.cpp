// tolvane-cli --trusted-key: an image goes out only with a signature by a trusted key, of the image
// or of its checksum file, checked before any instrument is reached; with key pairs and signatures
// that minisign itself made, against tolvane-instrument on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"
#include "tests/tools/minisign_keys.h"

namespace tolvane {
namespace {

using testing::CliCommand;
using testing::Lines;
using testing::ReadFile;
using testing::ReportField;
using testing::RunToEnd;
using testing::Sha256Hex;

// A text as a report field holds it.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  quoted += text;
  quoted += '"';
  return quoted;
}

class CliSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testing::Minisign::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(instrument_.listening());
    release_key_ = minisign_.MakeKeyPair("release");
    other_key_ = minisign_.MakeKeyPair("other");
  }

  // tolvane-cli sending `image` to the instrument, with `options` before it.
  testing::Finished Run(std::vector<std::string> options, const std::string& image) {
    options.insert(options.end(),
                   {"--report", report_, "--port", instrument_.port_text(), image, "127.0.0.231"});
    return RunToEnd(CliCommand(options));
  }

  // What tolvane-cli says before anything else once a signature verified.
  std::string Verified(const std::string& signed_path, const std::string& key,
                       const std::string& comment) const {
    return "Signature of " + signed_path + " verified, key ID " + minisign_.KeyId(key) +
           "\nTrusted comment: " + comment + "\n";
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  testing::TempDir dir_;
  testing::Minisign minisign_{dir_};
  testing::Instrument instrument_{{}, "127.0.0.231"};
  std::string release_key_, other_key_;
  const std::string report_ = dir_.path() + "/report.jsonl";
};

// In either of minisign's forms, by any of the trusted keys, of the image or of its checksum file;
// the trusted comment is shown before the upgrade (quiet or not) and recorded with the key.
TEST_F(CliSignature, SignedImageGoesOutWithItsKeyAndComment) {
  const std::string bytes = testing::ImageBytes(300000), small = testing::ImageBytes(50000);
  const auto image = dir_.Write("image.bin", bytes);
  const auto legacy_image = dir_.Write("legacy.bin", small);
  const auto sums = dir_.Write(
      "SHA256SUMS", Sha256Hex(small) + "  legacy.bin\n" + Sha256Hex(bytes) + "  image.bin\n");
  // A tab stays as it is; other control bytes are shown as \xHH, and kept in the report.
  minisign_.Sign("image.bin", "release", "release 2.4\tline 4\x1b[0m");
  minisign_.Sign("legacy.bin", "other", "legacy 2.3", true);
  minisign_.Sign("SHA256SUMS", "release", "sums of 2.4");

  const struct {
    std::vector<std::string> options;
    std::string image, sent, shown;
    std::string key, comment;
  } cases[] = {
      {{"--trusted-key", other_key_, "--trusted-key", release_key_},
       image,
       bytes,
       Verified(image, "release", "release 2.4\tline 4\\x1b[0m"),
       "release",
       "release 2.4\\tline 4\\u001b[0m"},
      {{"--trusted-key", other_key_, "--quiet"},
       legacy_image,
       small,
       Verified(legacy_image, "other", "legacy 2.3"),
       "other",
       "legacy 2.3"},
      {{"--trusted-key", release_key_, "--expect-sha256", "@" + sums},
       image,
       bytes,
       Verified(sums, "release", "sums of 2.4"),
       "release",
       "sums of 2.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> dry_run = c.options;
    dry_run.push_back("--dry-run");
    const auto dry = Run(dry_run, c.image);
    EXPECT_EQ(dry.out, c.shown + "Inputs accepted for 1 instrument; dry run, nothing sent.\n");
    const auto cli = Run(c.options, c.image);
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(cli.err, "");
    EXPECT_TRUE(cli.out.starts_with(c.shown)) << cli.out;
    const auto received = instrument_.NextReport();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->sha256, Sha256Hex(c.sent));
  }
  const auto lines = Lines(ReadFile(report_));
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ReportField(lines[i], "outcome"), "\"sent\"");
    EXPECT_EQ(ReportField(lines[i], "key_id"), Quoted(minisign_.KeyId(cases[i].key)));
    EXPECT_EQ(ReportField(lines[i], "trusted_comment"), Quoted(cases[i].comment));
    EXPECT_EQ(ReportField(lines[i], "sha256_expected"), Quoted(Sha256Hex(cases[i].sent)));
  }
}

// Each fault of the signature is refused with what it is and the file it is in, with status 5,
// in a dry run too, before any instrument is reached and before any report line is written.
TEST_F(CliSignature, FaultySignaturesAreRefusedBeforeAnyConnection) {
  const std::string bytes = testing::ImageBytes(100000);
  std::string tampered = bytes;
  tampered[5000] ^= 0x20;
  const auto image = dir_.Write("image.bin", bytes);
  minisign_.Sign("image.bin", "release", "release 2.4");
  const auto sums = dir_.Write("SHA256SUMS", Sha256Hex(bytes) + "  image.bin\n");
  minisign_.Sign("SHA256SUMS", "release", "sums of 2.4");
  // Signed, then changed: the image by one bit, the checksum file to name another hash.
  const auto changed_image = dir_.Write("changed.bin", bytes);
  minisign_.Sign("changed.bin", "release", "release 2.4");
  dir_.Write("changed.bin", tampered);
  const auto changed_sums = dir_.Write("CHANGEDSUMS", Sha256Hex(bytes) + "  changed.bin\n");
  minisign_.Sign("CHANGEDSUMS", "release", "sums of 2.4");
  dir_.Write("CHANGEDSUMS", Sha256Hex(tampered) + "  changed.bin\n");
  const auto by_other = dir_.Write("other.bin", bytes);
  minisign_.Sign("other.bin", "other", "release 2.4");
  const auto unsigned_image = dir_.Write("unsigned.bin", bytes);
  const auto unsigned_sums = dir_.Write("UNSIGNEDSUMS", Sha256Hex(bytes) + "  image.bin\n");
  const auto recommented = dir_.Write("recommented.bin", bytes);
  const auto signature = minisign_.Sign("recommented.bin", "release", "release 2.4");
  std::string text = ReadFile(signature);
  text.replace(text.find("release 2.4"), 11, "release 2.5");
  dir_.Write("recommented.bin.minisig", text);
  const auto garbled = dir_.Write("garbled.bin", bytes);
  dir_.Write("garbled.bin.minisig", "untrusted comment: signature\nRUQ=\n");
  const std::string over(61441, 'x');
  const auto large_legacy = dir_.Write("large.bin", over);
  minisign_.Sign("large.bin", "release", "too large", true);

  const std::string release_id = minisign_.KeyId("release"), other_id = minisign_.KeyId("other");
  const struct {
    std::vector<std::string> options;
    std::string image, error;
  } cases[] = {
      {{},
       changed_image,
       Path("changed.bin.minisig") + ": signature does not verify for " + changed_image},
      {{"--expect-sha256", "@" + changed_sums},
       changed_image,
       Path("CHANGEDSUMS.minisig") + ": signature does not verify for " + changed_sums},
      {{"--signature", Path("image.bin.minisig")},
       changed_image,
       Path("image.bin.minisig") + ": signature does not verify for " + changed_image},
      {{},
       by_other,
       Path("other.bin.minisig") + ": wrong key: made with key ID " + other_id +
           ", which is not trusted"},
      {{}, unsigned_image, Path("unsigned.bin.minisig") + ": missing signature"},
      {{"--expect-sha256", "@" + unsigned_sums},
       image,
       Path("UNSIGNEDSUMS.minisig") + ": missing signature"},
      {{}, recommented, Path("recommented.bin.minisig") + ": trusted comment does not verify"},
      {{},
       garbled,
       Path("garbled.bin.minisig") +
           ": malformed signature (not the four lines of a minisign signature)"},
      {{},
       large_legacy,
       Path("large.bin.minisig") +
           ": legacy signature of a file over 60 KiB, more than can be checked in that form "
           "(sign it in minisign's default, prehashed form)"},
      {{"--expect-sha256", Sha256Hex(tampered)},
       image,
       image + " is not the approved image: SHA-256 " + Sha256Hex(bytes) + ", expected " +
           Sha256Hex(tampered)},
  };
  EXPECT_NE(release_id, other_id);
  for (const auto& c : cases) {
    for (const std::string run : {"--jobs=1", "--dry-run"}) {
      std::vector<std::string> options = {run, "--trusted-key", release_key_};
      options.insert(options.end(), c.options.begin(), c.options.end());
      SCOPED_TRACE(c.image + " " + ::testing::PrintToString(options));
      const auto cli = Run(options, c.image);
      EXPECT_EQ(cli.status, 5);
      EXPECT_EQ(cli.err, "tolvane-cli: " + c.error + "\n");
      EXPECT_EQ(cli.out, "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(report_));
  // None of the runs above reached the instrument: the first connection it sees is this one.
  EXPECT_EQ(Run({"--trusted-key", release_key_}, image).status, 0);
  const auto report = instrument_.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->number, 1u);
}

// Keys that cannot be used are the operator's setup, not the image's fault.
TEST_F(CliSignature, UnusableKeysAreBadUsage) {
  const auto image = dir_.Write("image.bin", "fw");
  const auto signature = minisign_.Sign("image.bin", "release", "release 2.4");
  const struct {
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {{"--trusted-key", Path("none.pub")},
       "tolvane-cli: cannot read the trusted key " + Path("none.pub") +
           ": No such file or directory\n"},
      {{"--trusted-key", release_key_, "--trusted-key", signature},
       "tolvane-cli: the trusted key " + signature +
           " is not a minisign public key: not an \"untrusted comment: \" line and a key line\n"},
      {{"--trusted-key", release_key_, "--report", signature},
       "tolvane-cli: the report " + signature + " would write into an input\n"},
      {{"--trusted-key", release_key_, "--report", release_key_},
       "tolvane-cli: the report " + release_key_ + " would write into an input\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--port", instrument_.port_text(), image, "127.0.0.231"});
    const auto cli = RunToEnd(CliCommand(arguments));
    EXPECT_EQ(cli.status, 64);
    EXPECT_EQ(cli.err, c.error);
  }
  const auto alone = RunToEnd(CliCommand({"--signature", signature, image, "127.0.0.231"}));
  EXPECT_EQ(alone.status, 64);
  EXPECT_TRUE(alone.err.starts_with("tolvane-cli: --signature needs --trusted-key\n"))
      << alone.err;
  EXPECT_EQ(ReadFile(signature).substr(0, 19), "untrusted comment: ");
  EXPECT_EQ(RunToEnd(CliCommand({"--port", instrument_.port_text(), image, "127.0.0.231"})).status,
            0);
  const auto report = instrument_.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->number, 1u);
}

}  // namespace
}  // namespace tolvane
