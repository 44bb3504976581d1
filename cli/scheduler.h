// The instruments of one run, upgraded by up to --jobs workers at once, each retried as asked,
// each attempt written to the report; Ctrl-C (or SIGTERM, SIGHUP) cuts the run short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/approved_image.h"
#include "cli/cli_options.h"
#include "cli/console.h"
#include "cli/image_hashes.h"
#include "cli/report_file.h"
#include "cli/report_line.h"
#include "cli/summary.h"

namespace tolvane {

class UpgradeScheduler {
 public:
  // `report` may be null: no report. `hashes` hashes the image's versions for the whole run.
  // With an `approved` image, only the version of the file that was checked goes out.
  UpgradeScheduler(const CliOptions& options, std::vector<Instrument> instruments,
                   ReportFile* report, ImageHashes& hashes,
                   std::optional<HashedImage> approved = std::nullopt);

  // Upgrades every instrument and prints the summary when there are several; the exit status of
  // the worst, or of a report that could not be written.
  int Run(Console& console);

  // From the interrupt watcher's thread: takes the lock only briefly, never while anything is
  // written.
  void Interrupt();

 private:
  std::string Prefix(const Instrument& instrument) const;
  void Work();
  void Upgrade(Instrument& instrument);
  // The report line of the attempt that just ended, with the lock held; none without a report.
  std::optional<AttemptRecord> Record(const Instrument& instrument,
                                      const std::optional<std::string>& message) const;
  // A line that cannot be written fails the run, said once; the upgrades go on.
  void WriteRecord(const std::optional<AttemptRecord>& record);
  // Ctrl-C: the running upgrades end with the process, their instruments see a short image.
  // Their report lines are written first and nothing else is, since the lock is never given back.
  [[noreturn]] void EndInterrupted();

  const CliOptions& options_;
  std::vector<Instrument> instruments_;
  ReportFile* report_;
  std::optional<HashedImage> approved_;
  ImageHashes& hashes_;  // one per version of the image, shared by every transfer of it
  Console* console_ = nullptr;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
  std::size_t workers_done_ = 0;
  std::atomic<bool> report_failed_{false};
};

}  // namespace tolvane
