// The instruments of one run, upgraded in waves by up to --jobs workers at once, each retried as
// asked, each attempt written to the report; too many failures stop the run from starting more, and
// Ctrl-C (or SIGTERM, SIGHUP) cuts it short. Every instrument gets a line: also one skipped, or
// never started.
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
  // `report` may be null: no report. `hashes` hashes the image's versions for the whole run. With
  // an image hashed before anything was connected (`approved`, or hashed for --skip-sent), only
  // the version of the file that was hashed goes out.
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
  // One wave: up to --jobs workers take its instruments until none is left or the run stops.
  void RunWave(std::size_t size);
  void Work();
  void Upgrade(Instrument& instrument);
  // With the lock held, after an instrument's last attempt failed: the line that says the run
  // stops, once the failures are more than --max-failures allows.
  std::optional<std::string> CountFailure();
  // With the lock held: no new upgrade starts, for `reason`; the line that says so. None, and no
  // stop, when every instrument has been started already.
  std::optional<std::string> Stop(std::string reason);
  // The report line of the instrument as it stands, with the lock held; none without a report.
  std::optional<AttemptRecord> Record(const Instrument& instrument) const;
  // A line that cannot be written fails the run, said once; the upgrades go on.
  void WriteRecord(const std::optional<AttemptRecord>& record);
  void SayReportFailure(const std::optional<std::string>& failure);
  // Ctrl-C: the running upgrades end with the process, their instruments see a short image.
  // Once the lines being written are out, their report lines are written, then those of the
  // instruments never started, and nothing else is, since the lock is never given back.
  [[noreturn]] void EndInterrupted(std::unique_lock<std::mutex>& lock);

  const CliOptions& options_;
  std::vector<Instrument> instruments_;
  std::vector<Instrument*> queue_;  // the instruments to upgrade, those not skipped, in order
  ReportFile* report_;
  std::optional<HashedImage> approved_;
  ImageHashes& hashes_;  // one per version of the image, shared by every transfer of it
  Console* console_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_:
  std::size_t next_ = 0;                // the next instrument of queue_ to start
  std::size_t wave_end_ = 0;            // where in queue_ the running wave ends
  std::size_t failures_ = 0;            // instruments whose last attempt did not send the image
  std::optional<std::string> stopped_;  // why no new upgrade starts
  bool interrupted_ = false;
  std::size_t workers_done_ = 0;
  std::size_t lines_in_flight_ = 0;  // report lines that workers are writing
  std::atomic<bool> report_failed_{false};
};

}  // namespace tolvane
