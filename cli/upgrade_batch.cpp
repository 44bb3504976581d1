#include "cli/upgrade_batch.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/address_list.h"
#include "cli/approved_image.h"
#include "cli/console.h"
#include "cli/earlier_report.h"
#include "cli/image_hashes.h"
#include "cli/instrument_identity.h"
#include "cli/interrupts.h"
#include "cli/report_file.h"
#include "cli/run_stage.h"
#include "cli/scheduler.h"
#include "cli/shown_text.h"
#include "cli/terminal.h"
#include "engine/firmware_file.h"
#include "engine/messages.h"
#include "engine/upgrade_command.h"

namespace tolvane {
namespace {

// An address as messages show it: "" for an empty one, control bytes as \xHH.
std::string Shown(const std::string& address) {
  return address.empty() ? "\"\"" : ShownText(address);
}

void PrintError(const std::string& line) {
  const std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

// An address list that comes through a pipe may take this long for each next bytes without a
// --connect-timeout: a list that does not come fails the run as an instrument that does not answer
// would fail its upgrade.
constexpr std::chrono::seconds kListPatience{10};

// Every address of the run, with a message on standard error for each that cannot be read.
std::optional<std::vector<ListedAddress>> ListAddresses(const CliOptions& options,
                                                        RunStage& stage) {
  std::vector<ListedAddress> listed;
  const auto expected_mac =
      options.expected_mac ? ParseHardwareAddress(*options.expected_mac) : std::nullopt;
  for (const auto& address : options.addresses) listed.push_back({address, {}, expected_mac});
  const auto patience = options.connect_timeout.value_or(kListPatience);
  for (const auto& file : options.address_files) {
    stage.Doing("reading the address list " + (file == "-" ? "standard input" : file));
    if (const auto error = ReadAddressFile(file, listed, patience)) {
      std::fprintf(stderr, "tolvane-cli: %s\n", error->c_str());
      return std::nullopt;
    }
  }
  stage.Doing("checking the inputs");
  if (listed.empty()) {
    std::fprintf(stderr, "tolvane-cli: no ADDRESS given\n%s", kCliUsage.c_str());
    return std::nullopt;
  }
  return listed;
}

// What the system says when `path` is opened for reading. The read check asks for the real
// user, an open for the effective one: a file only the latter may read opens.
std::string ReadFailure(const std::string& path) {
  errno = 0;
  std::FILE* const file = std::fopen(path.c_str(), "rb");
  const int error = errno;
  if (file != nullptr) {
    std::fclose(file);
    return "readable by this process, not by its user";
  }
  return error != 0 ? std::strerror(error) : "unknown error";
}

// A refused input as the terminal shows it: the window's words after what they are about, the
// firmware file or the address (and the list it came from), as curl and ssh name theirs. Empty for
// a file refusal that was said already: one file, one line.
std::string Refusal(std::string_view problem, const std::string& path, const ListedAddress& address,
                    bool& file_said) {
  if (problem == kFileMissing || problem == kFileNotReadable) {
    if (std::exchange(file_said, true)) return {};
    std::string line = path + ": " + std::string(problem);
    if (problem == kFileNotReadable) line += " (" + ReadFailure(path) + ")";
    return line;
  }
  const std::string where = address.origin.empty() ? "" : address.origin + ": ";
  return where + Shown(address.text) + ": " + std::string(problem);
}

// True when `a` and `b` name one file, whether it exists or not.
bool SamePath(const std::string& a, const std::string& b) {
  std::error_code error;
  const auto whole = [&](const std::string& path) {
    return std::filesystem::absolute(path, error).lexically_normal();
  };
  return whole(a) == whole(b) && !error;
}

// True when `a` and `b` name one existing file.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

int RunUpgradeBatch(const CliOptions& options) {
  // With the report on standard output, everything else goes to standard error.
  const bool report_to_stdout = options.report_path == "-";
  std::FILE* const progress = report_to_stdout ? stderr : stdout;
  // First of all, before any input is opened and before any other thread starts (which must not
  // take these signals): Ctrl-C while an input is awaited ends the run in order too.
  RunStage stage(progress);
  InterruptWatch interrupts([&stage] { stage.EndInterrupted(); });

  const auto listed = ListAddresses(options, stage);
  if (!listed) return kExitUsage;

  // Every input is checked before anything is sent, so a typing error in one address does not
  // leave a batch half done.
  std::vector<Instrument> instruments;
  std::unordered_map<std::uint32_t, std::size_t> listed_once;  // the instrument of each address
  bool refused = false;
  bool file_said = false;
  for (const ListedAddress& address : *listed) {
    if (!address.refusal.empty()) {
      PrintError(address.origin + ": " + Shown(address.refused_word) + ": " + address.refusal);
      refused = true;
      continue;
    }
    const AddressEntry entry = ParseDottedAddress(address.text);
    if (const auto problem = CheckUpgradeInputs(options.firmware_path, entry)) {
      const std::string line = Refusal(*problem, options.firmware_path, address, file_said);
      if (!line.empty()) PrintError(line);
      refused = true;
      continue;
    }
    // One instrument, one upgrade, however often its address is listed: always as the same one.
    const auto [once, first] = listed_once.emplace(entry.value, instruments.size());
    if (first) {
      instruments.push_back({.shown = Shown(address.text),
                             .destination = entry.value,
                             .expected_mac = address.mac,
                             .name = address.name});
    } else if (instruments[once->second].expected_mac != address.mac ||
               instruments[once->second].name != address.name) {
      PrintError((address.origin.empty() ? "" : address.origin + ": ") + Shown(address.text) +
                 ": listed again with another mac= or name=");
      refused = true;
    }
  }
  if (refused) return kExitInputs;
  stage.Known(instruments);

  // The six checks let a folder, a FIFO or a device through, and a file another holds: found now,
  // before any instrument is put into upgrade mode for an image that cannot come. An approved
  // image is checked now too. The version opened is hashed from now on, in the background, so
  // that its hash is there when the first transfers end; the hash is waited for when the image is
  // approved by it or --skip-sent goes by it, and only that version may go out then.
  ImageHashes hashes(options.firmware_path);
  std::optional<HashedImage> approved;
  stage.Doing("checking the firmware file " + options.firmware_path);
  try {
    Approval approval = ApproveImage({options.firmware_path, options.expected_sha256,
                                      options.trusted_keys, options.signature_path});
    if (approval.refusal_status != 0) {
      PrintError("tolvane-cli: " + approval.refusal);
      return approval.refusal_status;
    }
    const FileIdentity opened = hashes.Start(
        std::make_unique<FirmwareFile>(options.firmware_path, FileSharing::kReadersOnly));
    if (approval.sha256 || options.skip_sent) {
      const ImageHashes::Hash hash = hashes.Wait(opened);
      if (!hash.sha256) throw FileError(hash.unknown_because);
      if (approval.sha256 && *hash.sha256 != *approval.sha256) {
        PrintError("tolvane-cli: " + options.firmware_path +
                   " is not the approved image: SHA-256 " + *hash.sha256 + ", expected " +
                   *approval.sha256);
        return kExitNotApproved;
      }
      approved = HashedImage{*hash.sha256, opened, approval.sha256.has_value(),
                             std::move(approval.signature)};
    }
  } catch (const FileError& error) {
    PrintError("tolvane-cli: cannot use the firmware file: " + std::string(error.what()));
    return error.cause() == FileError::Cause::kNoDescriptors ? kExitNetwork : kExitFile;
  }
  stage.Doing("checking the inputs");

  if (options.report_path) {
    const std::string& path = *options.report_path;
    bool clash = SameFile(path, options.firmware_path);
    for (const auto& file : options.address_files) {
      clash = clash || (file == "-" ? IsStandardInput(path) : SameFile(path, file));
    }
    if (options.expected_sha256 && options.expected_sha256->starts_with('@')) {
      clash = clash || SameFile(path, options.expected_sha256->substr(1));  // the checksum file
    }
    for (const auto& key : options.trusted_keys) clash = clash || SameFile(path, key);
    if (approved && approved->signature) clash = clash || SameFile(path, approved->signature->path);
    if (clash) {
      PrintError("tolvane-cli: the report " + path + " would write into an input");
      return kExitUsage;
    }
    if (const auto reason = ReportUnusable(path)) {
      PrintError("tolvane-cli: cannot open the report " + path + ": " + *reason);
      return kExitUsage;
    }
  }

  // The earlier report is read whole before this run's report is opened: it may be the same file,
  // as a run that goes on where the last one stopped has it, and the first such run finds none.
  std::size_t skipped = 0;
  const bool first_of_its_report = options.skip_sent && options.report_path &&
                                   *options.report_path != "-" &&
                                   !std::filesystem::exists(*options.skip_sent) &&
                                   SamePath(*options.skip_sent, *options.report_path);
  if (options.skip_sent && !first_of_its_report) {
    const EarlierReport earlier(*options.skip_sent);
    if (!earlier.error().empty()) {
      PrintError("tolvane-cli: " + earlier.error());
      return kExitUsage;
    }
    for (Instrument& instrument : instruments) {
      instrument.sent_before = earlier.SentBefore(FormatDottedAddress(instrument.destination),
                                                  options.port, approved->sha256);
      if (instrument.sent_before) ++skipped;
    }
  }

  if (approved && approved->signature) {
    const SignatureFacts& signature = *approved->signature;
    std::fprintf(progress, "Signature of %s verified, key ID %s\nTrusted comment: %s\n",
                 signature.signed_path.c_str(), signature.key_id.c_str(),
                 ShownText(signature.trusted_comment, true).c_str());
  }
  if (options.dry_run) {
    const std::string skipping =
        options.skip_sent ? " (" + std::to_string(skipped) + " already sent, to be skipped)" : "";
    std::fprintf(progress, "Inputs accepted for %zu instrument%s%s; dry run, nothing sent.\n",
                 instruments.size(), instruments.size() > 1 ? "s" : "", skipping.c_str());
    return kExitCompleted;
  }

  // As the window does at start-up; on Windows nothing can be sent without it.
  if (PlatformSocketLayer().Start()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kSocketsInitFailed.size()),
                 kSocketsInitFailed.data());
    return kExitNetwork;
  }

  // The upgrades take the interrupts over before the report is opened: once it is open, an
  // interrupt leaves a line in it for every instrument.
  std::optional<ReportFile> report;
  if (options.report_path) report.emplace();
  UpgradeScheduler scheduler(options, std::move(instruments), report ? &*report : nullptr, hashes,
                             approved);
  const auto redirected = interrupts.Redirect([&scheduler] { scheduler.Interrupt(); });
  if (report && !report->Open(*options.report_path)) {
    PrintError("tolvane-cli: cannot open the report " + *options.report_path + ": " +
               report->error());
    return kExitUsage;
  }
  Console console(progress, IsTerminal(progress) && !options.quiet);
  return scheduler.Run(console);
}

}  // namespace tolvane
