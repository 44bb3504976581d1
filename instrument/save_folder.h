// Where the simulated instrument stores complete images. Each connection receives into an
// incoming file of its own (unnamed where the system allows it), published under the first free
// name upgrade-N.bin once the image is known to be complete. Names never come from the network,
// and an existing file is never replaced.
#pragma once

#include <mutex>
#include <string>

#include "instrument/service_platform.h"

namespace tolvane {

class SaveFolder {
 public:
  using IncomingFile = service_platform::IncomingFile;

  explicit SaveFolder(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Checks once, before the first connection, that files can be made in the folder.
  bool Usable(std::string& error) const;

  // Publishes `incoming` under the first free name; "saved PATH", or "not saved: " and the reason.
  // `incoming` is gone afterwards.
  std::string Publish(IncomingFile& incoming);

 private:
  std::string PublishUnderFreeName(IncomingFile& image);

  std::string dir_;
  std::mutex mutex_;
  unsigned long next_number_ = 1;
};

}  // namespace tolvane
