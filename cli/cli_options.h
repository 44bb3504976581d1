// tolvane-cli's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/rollout.h"
#include "command_line/command_line.h"
#include "engine/protocol.h"
#include "engine/socket_layer.h"

namespace tolvane {

struct CliOptions {
  std::string firmware_path;
  std::vector<std::string> addresses;
  std::vector<std::string> address_files;  // addresses one a line; "-" for standard input
  std::optional<std::string> report_path;  // JSON Lines; "-" for standard output
  unsigned jobs = 1;                       // instruments upgraded at once
  std::uint16_t port = kUpgradePort;
  Timeout connect_timeout;  // none: as long as the system's TCP stack tries
  // An unattended run always ends: READY must come, and the image's bytes must keep moving,
  // within these unless they are set to none (0 on the command line).
  Timeout reply_timeout = std::chrono::seconds(60);
  Timeout stall_timeout = std::chrono::seconds(60);
  unsigned retries = 0;  // further attempts after a network failure or a refused reply
  std::chrono::milliseconds retry_delay = std::chrono::seconds(2);
  // The approved image's SHA-256: 64 hex digits (lower-case once parsed), or @FILE for a
  // sha256sum file that names the image. None: any image goes out.
  std::optional<std::string> expected_sha256;
  // minisign public keys, one of which must have signed the image (or the checksum file of
  // --expect-sha256 @FILE); none: no signature is asked for.
  std::vector<std::string> trusted_keys;
  std::optional<std::string> signature_path;  // the signature, where not beside the signed file
  // The one instrument's hardware address, as lower-case pairs separated by ':'.
  std::optional<std::string> expected_mac;
  // Waves of the run's instruments, each started once the one before has ended; none: one wave.
  std::vector<Share> waves;
  // No new upgrade starts once more instruments than this have failed. None: no such limit, but
  // with waves the run stops after a wave with a failure.
  std::optional<Share> max_failures;
  // An earlier report: the instruments it says were sent this image are skipped.
  std::optional<std::string> skip_sent;
  bool dry_run = false;
  bool quiet = false;
};

struct CliCommand : CommandLine {
  CliOptions options;
};

CliCommand ParseCliCommand(std::span<const std::string_view> arguments);

// Exit statuses; with several instruments the highest wins.
inline constexpr int kExitCompleted = 0;
// A network failure, a refused readiness reply, or no descriptor left to open the image with.
inline constexpr int kExitNetwork = 1;
// A file error after the input checks: the image is no regular file, another program holds it,
// or reading it failed.
inline constexpr int kExitFile = 2;
// The input checks refused the image (missing, not readable) or an address (kExitUsage: bad usage).
inline constexpr int kExitInputs = 3;
inline constexpr int kExitReport = 4;  // a report line could not be written
// The image's SHA-256 is not the one --expect-sha256 gives, or its signature is missing or does
// not verify; nothing was sent.
inline constexpr int kExitNotApproved = 5;
// More instruments failed than the run allows (--max-failures, --waves): the rest were not started.
inline constexpr int kExitStopped = 6;
// The instrument at an address is not the one its mac= names, or that cannot be checked.
inline constexpr int kExitNotIntended = 7;
// Ctrl-C, SIGTERM or SIGHUP: 128 + SIGINT, as shells report Ctrl-C.
inline constexpr int kExitInterrupted = 130;

// The usage lines and a hint to --help, printed under every usage error.
extern const std::string kCliUsage;

}  // namespace tolvane
