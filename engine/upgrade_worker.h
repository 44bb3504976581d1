// One firmware upgrade from start to end: connect, REQUEST/READY, size, image, and every progress
// line, failure message and control change on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "firmware_file.h"
#include "protocol.h"
#include "socket_layer.h"
#include "upgrade_view.h"

namespace tolvane {

struct UpgradeRequest {
  std::string firmware_path;
  std::uint32_t instrument_address = 0;  // host order, first dotted field in the top byte
  std::uint16_t port = kUpgradePort;
  Timeout connect_timeout;  // none: as long as the system's TCP stack tries
  Timeout reply_timeout;    // none: wait for "READY" as long as the connection stays up
  // A send, or the wait for the image's acknowledgement, that makes no progress for this long
  // fails as timed out; none: each waits as long as the connection stays up.
  Timeout stall_timeout;
  FileSharing image_sharing = FileSharing::kExclusive;
  // The version of the image that was checked before the upgrade began, when one was: opening
  // any other version is a file error, so that what goes out is what was checked.
  std::optional<FileIdentity> checked_image;
  // Asked once connected and before "REQUEST", with what the neighbour table holds for the
  // instrument: false ends the upgrade as kNotIntended. None (the window): the table is not read.
  std::function<bool(const PeerHardwareAddress& found)> accept_peer;
};

enum class UpgradeOutcome {
  kCompleted,       // every byte announced reached the instrument's side of the connection
  kNetworkFailure,  // a socket call failed; its message was shown
  kNotReady,        // the instrument's reply was not "READY"
  kFileError,       // the image could not be opened or read to the announced length
  kNotIntended,     // accept_peer refused the instrument: the connection was reset, nothing sent
};

struct UpgradeResult {
  UpgradeOutcome outcome = UpgradeOutcome::kCompleted;
  std::uint64_t image_size = 0;  // the size announced; 0 when none was
  std::uint64_t bytes_sent = 0;  // image bytes handed to the connection
  // With kFileError: the system had no descriptor left to open the image with, a shortage that
  // may pass, rather than a fault of the file.
  bool out_of_descriptors = false;
  std::string file_error;  // with kFileError: what the system said, naming the file where it can
};

// Runs on the calling thread until the upgrade ends. The connection is closed exactly once and the
// file on every path that opened it.
UpgradeResult RunUpgrade(const UpgradeRequest& request, SocketLayer& sockets, UpgradeView& view);

}  // namespace tolvane
