#include "upgrade_worker.h"

#include <algorithm>
#include <array>
#include <optional>

#include "acknowledged_sending.h"
#include "firmware_file.h"
#include "messages.h"

namespace tolvane {
namespace {

// The connection of one upgrade: closed exactly once, by the ending that closes it or, should
// anything throw, with a reset on the way out.
class Connection {
 public:
  Connection(SocketLayer& sockets, SocketHandle handle) : sockets_(sockets), handle_(handle) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(Closing::kReset); }

  SocketHandle handle() const { return handle_; }
  void Close(Closing how) noexcept {
    if (open_) sockets_.Close(handle_, how);
    open_ = false;
  }

 private:
  SocketLayer& sockets_;
  SocketHandle handle_;
  bool open_ = true;
};

class Upgrade {
 public:
  Upgrade(const UpgradeRequest& request, SocketLayer& sockets, UpgradeView& view)
      : request_(request), sockets_(sockets), view_(view) {}

  UpgradeResult Run() {
    view_.EnableUpgrade(false);
    const auto created = sockets_.Create();
    if (!created.ok()) {
      view_.ShowMessage(FailureMessage(UpgradeStep::kCreateSocket, created.error));
      view_.EnableUpgrade(true);
      return Finish(UpgradeOutcome::kNetworkFailure);
    }
    Connection connection(sockets_, created.value);
    view_.AppendLog(kLogSocketCreated);

    const Endpoint to{request_.instrument_address, request_.port};
    view_.AppendLog(kLogConnecting);
    if (const auto error = sockets_.Connect(connection.handle(), to, request_.connect_timeout);
        error != SocketError::kNone) {
      return NetworkFailure(UpgradeStep::kConnect, error, connection);
    }
    view_.AppendLog(kLogConnected);

    if (const auto error = SendAll(sockets_, connection.handle(), kRequest, acknowledgements_);
        error != SocketError::kNone) {
      return NetworkFailure(UpgradeStep::kSendRequest, error, connection);
    }

    std::array<char, kReplyBufferSize> reply{};
    const auto received = sockets_.Receive(connection.handle(), reply, request_.reply_timeout);
    if (!received.ok()) {
      return NetworkFailure(UpgradeStep::kReceiveReply, received.error, connection);
    }
    if (!IsReadyReply({reply.data(), received.value})) {
      view_.AppendLog(kLogNotReady);
      view_.EnableUpgrade(true);
      connection.Close(Closing::kOrderly);
      return Finish(UpgradeOutcome::kNotReady);
    }
    view_.AppendLog(kLogReady);

    try {
      return Transfer(connection);
    } catch (const FileError& error) {
      out_of_descriptors_ = error.cause() == FileError::Cause::kNoDescriptors;
      file_error_ = error.what();
      view_.ShowMessage(kFileExceptionError);
      file_.reset();
      return Completed(connection, UpgradeOutcome::kFileError);
    }
  }

 private:
  // Everything from opening the image to closing it: a FileError anywhere here ends the upgrade.
  UpgradeResult Transfer(Connection& connection) {
    file_.emplace(request_.firmware_path, request_.image_sharing);
    const std::uint64_t size = file_->Length();
    const FileIdentity opened = file_->Identity();
    if (request_.checked_image && opened != *request_.checked_image) {
      throw FileError("the firmware file is no longer the version that was checked");
    }
    view_.ImageOpened(opened);

    SizeTextBuffer size_text;
    if (const auto error = SendAll(sockets_, connection.handle(), FormatSizeText(size, size_text),
                                   acknowledgements_);
        error != SocketError::kNone) {
      return NetworkFailure(UpgradeStep::kSendSize, error, connection);
    }
    image_size_ = size;
    view_.TransferProgress(0, size);
    view_.AppendLog(kLogTransferring);

    // Exactly the announced bytes go out: a file that ends early is an error, and bytes that
    // appear beyond the announced length are never read.
    std::array<char, kChunkSize> chunk;
    while (bytes_sent_ < size) {
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - bytes_sent_));
      const std::size_t got = file_->Read({chunk.data(), wanted});
      if (got == 0) throw FileError("the firmware file ended before its announced length");
      if (const auto error =
              SendAll(sockets_, connection.handle(), {chunk.data(), got}, acknowledgements_);
          error != SocketError::kNone) {
        return NetworkFailure(UpgradeStep::kSendData, error, connection);
      }
      bytes_sent_ += got;
      view_.TransferProgress(bytes_sent_, size);
    }
    // Complete only once the instrument's side has taken every byte: until then a reset, or a
    // close of ours with its bytes unread, could still throw the end of the image away.
    if (const auto error = FinishSending(sockets_, connection.handle(), acknowledgements_);
        error != SocketError::kNone) {
      return NetworkFailure(UpgradeStep::kSendData, error, connection);
    }
    view_.AppendLog(kLogTransferComplete);
    file_->Close();
    file_.reset();
    return Completed(connection, UpgradeOutcome::kCompleted);
  }

  // Ending for a failed socket call: the message first, then everything closed, the connection
  // with a reset so that an instrument that stopped reading learns at once; the inputs stay so
  // that the operator can try again at once.
  UpgradeResult NetworkFailure(UpgradeStep step, SocketError error, Connection& connection) {
    view_.ShowMessage(FailureMessage(step, error));
    file_.reset();
    connection.Close(Closing::kReset);
    view_.EnableUpgrade(true);
    return Finish(UpgradeOutcome::kNetworkFailure);
  }

  // Ending once the transfer is over, complete or cut short by the file: the inputs are used up.
  // An image cut short after its size was announced ends with a reset, so that the instrument
  // never takes the bytes it has for the whole.
  UpgradeResult Completed(Connection& connection, UpgradeOutcome outcome) {
    const bool cut_short = outcome != UpgradeOutcome::kCompleted && image_size_ > 0;
    connection.Close(cut_short ? Closing::kReset : Closing::kOrderly);
    view_.BlankAddress();
    view_.EmptyPath();
    view_.EnableUpgrade(true);
    return Finish(outcome);
  }

  UpgradeResult Finish(UpgradeOutcome outcome) const {
    return {outcome, image_size_, bytes_sent_, out_of_descriptors_, file_error_};
  }

  const UpgradeRequest& request_;
  SocketLayer& sockets_;
  UpgradeView& view_;
  AcknowledgementClock acknowledgements_{request_.stall_timeout};
  std::optional<FirmwareFile> file_;
  std::uint64_t image_size_ = 0;
  std::uint64_t bytes_sent_ = 0;
  bool out_of_descriptors_ = false;
  std::string file_error_;
};

}  // namespace

UpgradeResult RunUpgrade(const UpgradeRequest& request, SocketLayer& sockets, UpgradeView& view) {
  return Upgrade(request, sockets, view).Run();
}

}  // namespace tolvane
