// Every text the upgrade shows the operator, word for word.
#pragma once

#include <string_view>

#include "socket_layer.h"

namespace tolvane {

// Log lines: each starts and ends with CR LF, so consecutive lines stand apart in the log.
inline constexpr std::string_view kLogSocketCreated = "\r\nSocket Created\r\n";
inline constexpr std::string_view kLogConnecting =
    "\r\nConnection establishment in progress....\r\n";
inline constexpr std::string_view kLogConnected = "\r\nConnection established with Instrument\r\n";
inline constexpr std::string_view kLogNotReady = "\r\nInstrument not READY\r\n";
inline constexpr std::string_view kLogReady = "\r\nInstrument READY\r\n";
inline constexpr std::string_view kLogTransferring = "\r\nFirmware file transfer in progress..\r\n";
inline constexpr std::string_view kLogTransferComplete = "\r\nFirmware File transfer complete\r\n";

// Input checks, in the order they are applied.
inline constexpr std::string_view kNothingEntered = "Firmware PATH  and IP Address not entered!";
inline constexpr std::string_view kPathNotEntered = "Firmware PATH not entered!";
inline constexpr std::string_view kAddressNotEntered = "Ip address not entered!";
inline constexpr std::string_view kFileMissing = "Firmware File doesn't exist!";
inline constexpr std::string_view kFileNotReadable = "Firmware File is not readable!";
inline constexpr std::string_view kAddressNotProper = "IP Address is not Proper!";

inline constexpr std::string_view kFileExceptionError = "File exception error!";
inline constexpr std::string_view kSocketsInitFailed = "Windows sockets initialization failed.";

// The socket call an upgrade failed in; each has its own table of messages.
enum class UpgradeStep {
  kCreateSocket,
  kConnect,
  kSendRequest,
  kReceiveReply,
  kSendSize,
  kSendData
};

// The message box text for a socket failure in `step` with condition `error`.
std::string_view FailureMessage(UpgradeStep step, SocketError error) noexcept;

}  // namespace tolvane
