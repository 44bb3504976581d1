// The texts the operator and scripts see, spelled out letter for letter as they must read. The
// tests compare with these, never with the constants of the code, so that a changed letter or
// blank there fails them.
#pragma once

#include <string_view>

namespace tolvane::testing::text {

// The log lines, each with its CR LF pairs.
inline constexpr std::string_view kSocketCreated = "\r\nSocket Created\r\n";
inline constexpr std::string_view kConnecting = "\r\nConnection establishment in progress....\r\n";
inline constexpr std::string_view kConnected = "\r\nConnection established with Instrument\r\n";
inline constexpr std::string_view kReady = "\r\nInstrument READY\r\n";
inline constexpr std::string_view kNotReady = "\r\nInstrument not READY\r\n";
inline constexpr std::string_view kTransferring = "\r\nFirmware file transfer in progress..\r\n";
inline constexpr std::string_view kTransferComplete = "\r\nFirmware File transfer complete\r\n";

// The input checks' messages, in the checks' order.
inline constexpr std::string_view kNothingEntered = "Firmware PATH  and IP Address not entered!";
inline constexpr std::string_view kPathNotEntered = "Firmware PATH not entered!";
inline constexpr std::string_view kAddressNotEntered = "Ip address not entered!";
inline constexpr std::string_view kFileMissing = "Firmware File doesn't exist!";
inline constexpr std::string_view kFileNotReadable = "Firmware File is not readable!";
inline constexpr std::string_view kAddressNotProper = "IP Address is not Proper!";

inline constexpr std::string_view kFileException = "File exception error!";
inline constexpr std::string_view kExitQuestion = "Exiting Firmware Upgrade Utility!";
inline constexpr std::string_view kSocketsInitFailed = "Windows sockets initialization failed.";

// The failure messages the end-to-end tests meet most.
inline constexpr std::string_view kConnectionRefused = "connection refused by the remote host!";
inline constexpr std::string_view kResetByInstrument = "Connection reset by the instrument";

}  // namespace tolvane::testing::text
