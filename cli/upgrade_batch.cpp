#include "cli/upgrade_batch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/address_list.h"
#include "cli/approved_image.h"
#include "cli/console.h"
#include "cli/earlier_report.h"
#include "cli/interrupts.h"
#include "cli/report_file.h"
#include "cli/scheduler.h"
#include "cli/terminal.h"
#include "engine/firmware_file.h"
#include "engine/messages.h"
#include "engine/upgrade_command.h"

namespace tolvane {
namespace {

// An address as messages show it: "" for an empty one, and control bytes (a NUL in an address
// list, say) as \xHH, so that the line reads as it stands.
std::string Shown(const std::string& address) {
  if (address.empty()) return "\"\"";
  std::string shown;
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
  }
  return shown;
}

void PrintError(const std::string& line) {
  const std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

// Every address of the run, with a message on standard error for each that cannot be read.
std::optional<std::vector<ListedAddress>> ListAddresses(const CliOptions& options) {
  std::vector<ListedAddress> listed;
  for (const auto& address : options.addresses) listed.push_back({address, {}});
  for (const auto& file : options.address_files) {
    if (const auto error = ReadAddressFile(file, listed)) {
      std::fprintf(stderr, "tolvane-cli: %s\n", error->c_str());
      return std::nullopt;
    }
  }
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
                    bool several, bool& file_said) {
  if (problem == kFileMissing || problem == kFileNotReadable) {
    if (std::exchange(file_said, true)) return {};
    std::string line = path + ": " + std::string(problem);
    if (problem == kFileNotReadable) line += " (" + ReadFailure(path) + ")";
    return line;
  }
  std::string where = address.origin.empty() ? "" : address.origin + ": ";
  if (several || !where.empty() || problem == kAddressNotProper) {
    where += Shown(address.text) + ": ";
  }
  return where + std::string(problem);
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
  const auto listed = ListAddresses(options);
  if (!listed) return kExitUsage;
  const bool several = listed->size() > 1;

  // Every input is checked before anything is sent, so a typing error in one address does not
  // leave a batch half done.
  std::vector<Instrument> instruments;
  std::unordered_set<std::uint32_t> listed_once;
  bool refused = false;
  bool file_said = false;
  for (const ListedAddress& address : *listed) {
    const AddressEntry entry = ParseDottedAddress(address.text);
    if (const auto problem = CheckUpgradeInputs(options.firmware_path, entry)) {
      const std::string line =
          Refusal(*problem, options.firmware_path, address, several, file_said);
      if (!line.empty()) PrintError(line);
      refused = true;
      continue;
    }
    // One instrument, one upgrade, however often its address is listed.
    if (listed_once.insert(entry.value).second) {
      instruments.push_back({.shown = Shown(address.text), .destination = entry.value});
    }
  }
  if (refused) return kExitInputs;

  std::optional<std::string> expected_sha256;
  if (options.expected_sha256) {
    auto expected = ResolveExpectedSha256(*options.expected_sha256, options.firmware_path);
    if (!expected.error.empty()) {
      PrintError("tolvane-cli: " + expected.error);
      return kExitUsage;
    }
    expected_sha256 = std::move(expected.sha256);
  }

  // The six checks let a folder, a FIFO or a device through, and a file another holds: found now,
  // before any instrument is put into upgrade mode for an image that cannot come. An approved
  // image is hashed now too, as is one whose hash tells what --skip-sent skips, and only the
  // version hashed may go out.
  std::optional<HashedImage> approved;
  try {
    if (expected_sha256 || options.skip_sent) {
      approved = HashImage(options.firmware_path);
      if (expected_sha256 && approved->sha256 != *expected_sha256) {
        PrintError("tolvane-cli: " + options.firmware_path +
                   " is not the approved image: SHA-256 " + approved->sha256 + ", expected " +
                   *expected_sha256);
        return kExitNotApproved;
      }
    } else {
      FirmwareFile(options.firmware_path, FileSharing::kReadersOnly).Close();
    }
  } catch (const FileError& error) {
    PrintError("tolvane-cli: cannot use the firmware file: " + std::string(error.what()));
    return error.cause() == FileError::Cause::kNoDescriptors ? kExitNetwork : kExitFile;
  }

  if (options.report_path) {
    const std::string& path = *options.report_path;
    bool clash = SameFile(path, options.firmware_path);
    for (const auto& file : options.address_files) {
      clash = clash || (file == "-" ? IsStandardInput(path) : SameFile(path, file));
    }
    if (options.expected_sha256 && options.expected_sha256->starts_with('@')) {
      clash = clash || SameFile(path, options.expected_sha256->substr(1));  // the checksum file
    }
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

  // With the report on standard output, everything else goes to standard error.
  const bool report_to_stdout = options.report_path == "-";
  std::FILE* const progress = report_to_stdout ? stderr : stdout;
  if (options.dry_run) {
    const std::string skipping =
        options.skip_sent ? " (" + std::to_string(skipped) + " already sent, to be skipped)" : "";
    std::fprintf(progress, "Inputs accepted for %zu instrument%s%s; dry run, nothing sent.\n",
                 instruments.size(), instruments.size() > 1 ? "s" : "", skipping.c_str());
    return kExitCompleted;
  }

  std::optional<ReportFile> report;
  if (options.report_path) {
    report.emplace(*options.report_path);
    if (!report->is_open()) {
      PrintError("tolvane-cli: cannot open the report " + *options.report_path + ": " +
                 report->error());
      return kExitUsage;
    }
  }

  // As the window does at start-up; on Windows nothing can be sent without it.
  if (PlatformSocketLayer().Start()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kSocketsInitFailed.size()),
                 kSocketsInitFailed.data());
    return kExitNetwork;
  }

  UpgradeScheduler scheduler(options, std::move(instruments), report ? &*report : nullptr,
                             approved);
  // Before the console's and the workers' threads start, which must not take these signals.
  const InterruptWatch interrupts([&scheduler] { scheduler.Interrupt(); });
  Console console(progress, IsTerminal(progress) && !options.quiet);
  return scheduler.Run(console);
}

}  // namespace tolvane
