// One firmware upgrade from start to end: connect, REQUEST/READY, size, image, and every progress
// line, failure message and control change on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "firmware_file.h"
#include "image_observer.h"
#include "protocol.h"
#include "socket_layer.h"
#include "time_source.h"
#include "upgrade_view.h"

namespace tolvane {

// The image comes off the disk in blocks of this size, at offsets that are multiples of it, and
// each block goes to the connection as its 4096-byte chunks; the last may be shorter. Measured
// (docs/performance.md): 64 KiB stays in the core's cache while the block is tagged and sent,
// and beat 256 KiB for one transfer and for a fleet alike.
inline constexpr std::size_t kImageBlockSize = 64 * 1024;

struct UpgradeRequest {
  std::string firmware_path;
  std::uint32_t instrument_address = 0;  // host order, first dotted field in the top byte
  std::uint16_t port = kUpgradePort;
  Timeout connect_timeout;  // none: as long as the system's TCP stack tries
  Timeout reply_timeout;    // none: wait for "READY" as long as the connection stays up
  // A send, or the wait for the image's acknowledgement, that makes no progress for this long
  // fails as timed out; none: each waits as long as the connection stays up.
  Timeout stall_timeout;
  // After the last byte of the image: the orderly end that acknowledges nothing for this long
  // fails as timed out; none: it waits as long as the connection stays up.
  Timeout finish_timeout;
  FileSharing image_sharing = FileSharing::kExclusive;
  // The version of the image that was checked before the upgrade began, when one was: opening
  // any other version is a file error, so that what goes out is what was checked.
  std::optional<FileIdentity> checked_image;
  // Asked once connected and before "REQUEST", with what the neighbour table holds for the
  // instrument: false ends the upgrade as kNotIntended. None (the window): the table is not read.
  std::function<bool(const PeerHardwareAddress& found)> accept_peer;
  // Given the image's blocks as they go out, and asked after the last whether they may end
  // complete; none: nobody looks.
  ImageObserver* observer = nullptr;
  // Where the time limits read the time; none: the system's steady clock.
  TimeSource* time = nullptr;
};

enum class UpgradeOutcome {
  kCompleted,       // every byte announced reached the instrument's side of the connection
  kNetworkFailure,  // a socket call failed; its message was shown
  kNotReady,        // the instrument's reply was not "READY"
  kFileError,       // the image could not be opened or read to the announced length, or the
                    // observer found the bytes sent unacceptable
  kNotIntended,     // accept_peer refused the instrument: the connection was reset, nothing sent
};

struct UpgradeResult {
  UpgradeOutcome outcome = UpgradeOutcome::kCompleted;
  std::uint64_t image_size = 0;  // the size announced; 0 when none was
  // Image bytes that the instrument's TCP acknowledged by the end (bytes accepted by the
  // connection where the system does not tell).
  std::uint64_t bytes_sent = 0;
  // With kFileError: the system had no descriptor left to open the image with, a shortage that
  // may pass, rather than a fault of the file.
  bool out_of_descriptors = false;
  std::string file_error;  // with kFileError: what the system said, naming the file where it can
  // With kNotReady: the bytes of the instrument's one reply; none when it closed the connection
  // without answering.
  std::string reply;
};

// Runs on the calling thread until the upgrade ends. The connection is closed exactly once and the
// file on every path that opened it.
UpgradeResult RunUpgrade(const UpgradeRequest& request, SocketLayer& sockets, UpgradeView& view);

}  // namespace tolvane
