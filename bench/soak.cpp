// Soak: 1,000 upgrades in this one process through the engine, against tolvane-instrument
// processes on loopback, the four outcomes in a fixed pattern. Each upgrade must end as its slot
// in the pattern says; at the end this process must hold as many descriptors as after the first
// ten upgrades, and its resident memory must be within kRssTolerance of that figure.
//
//   build/<preset>/bench/soak [--upgrades N]     exit status 0 when every check holds
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/messages.h"
#include "engine/upgrade_worker.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/tool_processes.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

// Resident memory may move by a few pages as malloc trims and refills its free lists and the
// stack touches a little deeper; a leak of even one 4 KiB buffer per upgrade would show as
// about 4 MB over 1,000 upgrades, far beyond this.
constexpr long kRssToleranceKiB = 256;
constexpr std::size_t kBaselineUpgrades = 10;
constexpr std::uint64_t kImageBytes = 64 * 1024;
// A reset is only seen by the sender while it still has bytes to send: this image is larger
// than what the loopback connection's buffers can hold once the instrument stops reading.
constexpr std::uint64_t kResetImageBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kResetAfter = 1024;

// The four outcomes, and the two ways a file can fail, in a fixed repeating pattern.
enum class Slot { kSuccess, kRefused, kReset, kDirectory, kRemovedFile };
constexpr Slot kPattern[] = {Slot::kSuccess, Slot::kRefused,    Slot::kSuccess, Slot::kReset,
                             Slot::kSuccess, Slot::kDirectory,  Slot::kRefused, Slot::kReset,
                             Slot::kSuccess, Slot::kRemovedFile};

const char* SlotName(Slot slot) {
  switch (slot) {
    case Slot::kSuccess:
      return "success";
    case Slot::kRefused:
      return "refused";
    case Slot::kReset:
      return "reset";
    case Slot::kDirectory:
      return "directory";
    case Slot::kRemovedFile:
      return "removed file";
  }
  return "?";
}

// Keeps only the last message shown; nothing grows from one upgrade to the next.
class SoakView final : public UpgradeView {
 public:
  void AppendLog(std::string_view) override {}
  void EnableUpgrade(bool) override {}
  void BlankAddress() override {}
  void EmptyPath() override {}
  void ShowMessage(std::string_view text) override { message = text; }
  std::string_view message;  // the engine's messages are constants that outlive every upgrade
};

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;  // includes the directory iterator's own descriptor, the same every time
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

void WriteImage(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::uint32_t state = 0x12345678;
  for (std::uint64_t i = 0; i < size; ++i) {
    state = state * 1664525 + 1013904223;
    out.put(static_cast<char>(state >> 24));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t CountOccurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A tolvane-instrument process on its own loopback address and a free port. Its lines go to a log
// file rather than into this process, whose memory is measured: standard output is closed once
// it has told its port, and the instrument carries on without it.
class LoggingInstrument {
 public:
  LoggingInstrument(const fs::path& log, const std::string& address,
                    std::vector<std::string> options)
      : log_(log), instrument_(WithLog(std::move(options), log), address) {
    if (!instrument_.listening()) throw std::runtime_error("tolvane-instrument did not start");
    instrument_.process().CloseOutput();
  }

  std::uint16_t port() const { return instrument_.port(); }

  // Waits (10 s at most) until the log holds `what` `count` times, so that its last connection
  // is told in full; then ends the process and returns the log.
  std::string StopAfter(const std::string& what, std::size_t count) {
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CountOccurrences(ReadText(log_), what) < count &&
           std::chrono::steady_clock::now() < given_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    instrument_.Stop();
    return ReadText(log_);
  }

 private:
  static std::vector<std::string> WithLog(std::vector<std::string> options, const fs::path& log) {
    options.insert(options.end(), {"--log", log.string()});
    return options;
  }

  fs::path log_;
  testing::Instrument instrument_;
};

int Run(std::size_t upgrades) {
  const fs::path dir = fs::temp_directory_path() / ("tolvane-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};

  const fs::path image = dir / "image.bin";
  const fs::path reset_image = dir / "reset-image.bin";
  const fs::path removed = dir / "removed.bin";
  WriteImage(image, kImageBytes);
  WriteImage(reset_image, kResetImageBytes);
  WriteImage(removed, kImageBytes);
  fs::remove(removed);

  const std::string normal_address = "127.0.0.61", reset_address = "127.0.0.62",
                    refused_address = "127.0.0.63";
  // Each upgrade starts as soon as the last has been sent, perhaps before the instrument has read
  // all of it: room for several at once, so that none is turned away as busy.
  LoggingInstrument normal(dir / "normal.log", normal_address, {"--parallel", "8"});
  LoggingInstrument resetting(dir / "reset.log", reset_address,
                              {"--parallel", "8", "--reset-after", std::to_string(kResetAfter)});
  const testing::RefusingPort refusing(refused_address);

  const std::string_view refused_message =
      FailureMessage(UpgradeStep::kConnect, SocketError::kConnectionRefused);
  const std::string_view reset_message =
      FailureMessage(UpgradeStep::kSendData, SocketError::kConnectionReset);

  std::size_t mismatches = 0, successes = 0, resets = 0;
  std::size_t baseline_descriptors = 0;
  long baseline_rss = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < upgrades; ++i) {
    const Slot slot = kPattern[i % std::size(kPattern)];
    UpgradeRequest request;
    request.connect_timeout = std::chrono::seconds(10);
    request.reply_timeout = std::chrono::seconds(10);
    request.firmware_path = image.string();
    request.instrument_address = testing::LoopbackAddress(normal_address);
    request.port = normal.port();
    UpgradeOutcome expected_outcome = UpgradeOutcome::kCompleted;
    std::string_view expected_message;
    switch (slot) {
      case Slot::kSuccess:
        ++successes;
        break;
      case Slot::kRefused:
        request.instrument_address = testing::LoopbackAddress(refused_address);
        request.port = refusing.port();
        expected_outcome = UpgradeOutcome::kNetworkFailure;
        expected_message = refused_message;
        break;
      case Slot::kReset:
        ++resets;
        request.firmware_path = reset_image.string();
        request.instrument_address = testing::LoopbackAddress(reset_address);
        request.port = resetting.port();
        expected_outcome = UpgradeOutcome::kNetworkFailure;
        expected_message = reset_message;
        break;
      case Slot::kDirectory:
        request.firmware_path = dir.string();
        expected_outcome = UpgradeOutcome::kFileError;
        expected_message = kFileExceptionError;
        break;
      case Slot::kRemovedFile:
        request.firmware_path = removed.string();
        expected_outcome = UpgradeOutcome::kFileError;
        expected_message = kFileExceptionError;
        break;
    }

    SoakView view;
    const UpgradeResult result = RunUpgrade(request, PlatformSocketLayer(), view);
    const bool whole_image = slot != Slot::kSuccess || result.bytes_sent == kImageBytes;
    if (result.outcome != expected_outcome || view.message != expected_message || !whole_image) {
      if (++mismatches <= 10) {
        std::printf("upgrade %zu (%s): outcome %d, %llu bytes sent, message \"%.*s\"\n", i + 1,
                    SlotName(slot), static_cast<int>(result.outcome),
                    static_cast<unsigned long long>(result.bytes_sent),
                    static_cast<int>(view.message.size()), view.message.data());
      }
    }
    if (i + 1 == kBaselineUpgrades) {
      baseline_descriptors = OpenDescriptors();
      baseline_rss = ResidentKiB();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t final_descriptors = OpenDescriptors();
  const long final_rss = ResidentKiB();

  // The instruments' own account: every success arrived whole, every reset was theirs.
  const std::string normal_log = normal.StopAfter(" complete\n", successes);
  const std::string reset_log = resetting.StopAfter("(reset by the service)", resets);
  const std::string whole = " announced " + std::to_string(kImageBytes) + " received " +
                            std::to_string(kImageBytes) + " sha256 ";
  const std::size_t whole_seen = CountOccurrences(normal_log, whole);
  const std::size_t complete_seen = CountOccurrences(normal_log, " complete\n");
  const std::size_t resets_seen = CountOccurrences(reset_log, "(reset by the service)");

  std::printf(
      "upgrades: %zu in %.1f s (%zu successes, %zu resets, the rest refused or file errors)\n",
      upgrades, seconds, successes, resets);
  std::printf("outcome mismatches: %zu\n", mismatches);
  std::printf("instrument lines: %zu whole and complete of %zu, %zu resets of %zu\n", whole_seen,
              successes, resets_seen, resets);
  std::printf("open descriptors: %zu after %zu upgrades, %zu at the end\n", baseline_descriptors,
              kBaselineUpgrades, final_descriptors);
  std::printf("VmRSS: %ld KiB after %zu upgrades, %ld KiB at the end (%+ld KiB; tolerance %ld)\n",
              baseline_rss, kBaselineUpgrades, final_rss, final_rss - baseline_rss,
              kRssToleranceKiB);

  const bool ok = mismatches == 0 && whole_seen == successes && complete_seen == successes &&
                  resets_seen == resets && final_descriptors == baseline_descriptors &&
                  std::labs(final_rss - baseline_rss) <= kRssToleranceKiB;
  std::puts(ok ? "soak passed" : "SOAK FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t upgrades = 1000;
  if (argc == 3 && std::string_view(argv[1]) == "--upgrades") {
    upgrades = std::strtoul(argv[2], nullptr, 10);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--upgrades N]\n", argv[0]);
    return 64;
  }
  if (upgrades < kBaselineUpgrades) {
    std::fprintf(stderr, "soak: at least %zu upgrades\n", kBaselineUpgrades);
    return 64;
  }
  try {
    return Run(upgrades);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
    return 1;
  }
}
