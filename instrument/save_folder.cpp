/*
 * Stores complete images under numbered names. Usable proves that a file can be made in the
 * folder. Publish names an incoming file upgrade-N.bin, trying numbers upward under a lock that
 * all connections share.
 */
#include "instrument/save_folder.h"

namespace tolvane {

bool SaveFolder::Usable(std::string& error) const {
  IncomingFile probe;
  std::string reason;
  if (!probe.Create(dir_, reason)) {
    error = "cannot store images in " + dir_ + ": " + reason;
    return false;
  }
  return true;
}

std::string SaveFolder::Publish(IncomingFile& incoming) {
  std::string result = PublishUnderFreeName(incoming);
  // Discarded after every outcome, as PublishAs asks.
  incoming.Discard();
  return result;
}

std::string SaveFolder::PublishUnderFreeName(IncomingFile& image) {
  const std::lock_guard lock(mutex_);
  for (;; ++next_number_) {
    const std::string path = dir_ + service_platform::kPathSeparator + "upgrade-" +
                             std::to_string(next_number_) + ".bin";
    std::string error;
    switch (image.PublishAs(path, error)) {
      case IncomingFile::Published::kDone:
        // The next publish starts past the name just taken, instead of trying it again.
        ++next_number_;
        return "saved " + path;
      case IncomingFile::Published::kNameTaken:
        continue;
      case IncomingFile::Published::kFailed:
        return "not saved: " + error;
    }
  }
}

}  // namespace tolvane
