/*
 * Turns a failed socket step and the condition it failed with into the operator's message-box
 * text. Each step owns a table of condition and text pairs that is searched in order. A condition
 * the table lacks, kNone and kUnrecognised included, gets the step's own fallback text instead.
 */
#include "messages.h"

#include <span>

namespace tolvane {
namespace {

// One condition and its text; the text views a string literal, so it stays valid for the whole
// run.
struct Entry {
  SocketError error;
  std::string_view message;
};

constexpr Entry kCreateTable[] = {
    {SocketError::kNoMoreDescriptors, "No more socket descriptors available!"},
    {SocketError::kNetworkDown, "Network subsystem failed!"},
    {SocketError::kNoBufferSpace, "No buffer is space available. Socket cannot be created!"},
};

constexpr Entry kConnectTable[] = {
    {SocketError::kAddressNotAvailable, "address not available!"},
    {SocketError::kNetworkUnreachable, "Network is not reachable!"},
    {SocketError::kConnectionReset, "Connection reset!"},
    {SocketError::kTimedOut, "Time out - remote system is down or upgrade task is not running !"},
    {SocketError::kConnectionRefused, "connection refused by the remote host!"},
    {SocketError::kHostDown, "Instrument is down!"},
    {SocketError::kHostUnreachable, "Instrument is not reachable!"},
};

// The request, size and data sends share these; only their fallback differs.
constexpr Entry kSendTable[] = {
    {SocketError::kNetworkDown, "Network subsystem has failed!"},
    {SocketError::kNetworkReset, "Connection broken (keep-alive activity detected a failure)"},
    {SocketError::kConnectionAborted, "Connection terminated due to time-out or other failure"},
    {SocketError::kConnectionReset, "Connection reset by the instrument"},
    {SocketError::kTimedOut,
     "Connection dropped because of a network failure or instrument went down without notice"},
    {SocketError::kHostUnreachable, "Instrument is not reachable at this time!"},
};

// Unlike the send table it has no kHostUnreachable entry, so that condition gets the reply
// fallback text.
constexpr Entry kReplyTable[] = {
    {SocketError::kNetworkDown, "Network subsystem has failed!"},
    {SocketError::kNetworkReset, "Connection broken (keep-alive activity detected a failure)"},
    {SocketError::kConnectionAborted, "Connection terminated due to time-out or other failure"},
    {SocketError::kConnectionReset, "Connection reset by the instrument"},
    {SocketError::kTimedOut,
     "Connection dropped because of a network failure or instrument failed to respond"},
};

// Linear scan where the first match wins; no table lists a condition twice, so entry order does
// not change the result.
std::string_view Lookup(std::span<const Entry> table, SocketError error,
                        std::string_view otherwise) noexcept {
  for (const Entry& entry : table) {
    if (entry.error == error) return entry.message;
  }
  return otherwise;
}

}  // namespace

// Example: kSendSize with kConnectionReset gives "Connection reset by the instrument", while
// kSendSize with kWouldBlock finds no entry and gives "Error in sending the firmware file size!".
std::string_view FailureMessage(UpgradeStep step, SocketError error) noexcept {
  switch (step) {
    case UpgradeStep::kCreateSocket:
      return Lookup(kCreateTable, error, "Error in creating the SOCKET!");
    case UpgradeStep::kConnect:
      return Lookup(kConnectTable, error, "Error in connecting to the Instrument!");
    case UpgradeStep::kSendRequest:
      return Lookup(kSendTable, error, "Error in sending the request!");
    case UpgradeStep::kReceiveReply:
      return Lookup(kReplyTable, error, "Error in receiving the reply for the request!");
    case UpgradeStep::kSendSize:
      return Lookup(kSendTable, error, "Error in sending the firmware file size!");
    case UpgradeStep::kSendData:
      return Lookup(kSendTable, error, "Error in sending the firmware data!");
  }
  // Reached only for a step value outside the enumerators; the caller then gets an empty view.
  return {};
}

}  // namespace tolvane
