#include "upgrade_worker.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>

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
      : request_(request),
        sockets_(sockets),
        view_(view),
        observer_(request.observer),
        acknowledgements_(request.stall_timeout,
                          request.time != nullptr ? *request.time : SystemTime()) {}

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
    // Whoever answers at the address is asked for nothing before it is known to be the one meant.
    if (request_.accept_peer && !request_.accept_peer(sockets_.LookUpPeer(connection.handle()))) {
      connection.Close(Closing::kReset);
      view_.EnableUpgrade(true);
      return Finish(UpgradeOutcome::kNotIntended);
    }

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
      reply_.assign(reply.data(), received.value);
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
    // The version that goes out: the one that was checked, if any, and every block read is
    // checked against it.
    const FileIdentity opened = file_->Identity();
    if (request_.checked_image && opened != *request_.checked_image) {
      throw FileError("the firmware file is no longer the version that was checked");
    }
    if (observer_ != nullptr) observer_->ImageOpened(opened);

    SizeTextBuffer size_text;
    if (const auto error = SendAll(sockets_, connection.handle(), FormatSizeText(size, size_text),
                                   acknowledgements_);
        error != SocketError::kNone) {
      return NetworkFailure(UpgradeStep::kSendSize, error, connection);
    }
    image_size_ = size;
    image_start_ = acknowledgements_.accepted();
    view_.TransferProgress(0, size);
    view_.AppendLog(kLogTransferring);

    // Exactly the announced bytes go out, from the version of the file that was opened: a file
    // that ends early or changes meanwhile is an error, and bytes that appear beyond the announced
    // length are never read. Large blocks come off the disk; the socket is handed chunks.
    std::unique_ptr<char[]> block;
    if (size > 0) {
      block = std::make_unique_for_overwrite<char[]>(
          static_cast<std::size_t>(std::min<std::uint64_t>(kImageBlockSize, size)));
    }
    while (handed_ < size) {
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(kImageBlockSize, size - handed_));
      const std::span<char> read(block.get(), wanted);
      const std::size_t got = ReadBlock(read);
      ExpectUnchanged(opened);
      if (got < wanted) throw FileError("the firmware file ended before its announced length");
      if (observer_ != nullptr) observer_->BlockRead(handed_, read);
      for (std::size_t at = 0; at < got; at += kChunkSize) {
        const auto chunk = read.subspan(at, std::min(kChunkSize, got - at));
        if (const auto error = SendAll(sockets_, connection.handle(), chunk, acknowledgements_);
            error != SocketError::kNone) {
          return NetworkFailure(UpgradeStep::kSendData, error, connection);
        }
        handed_ += chunk.size();
        view_.TransferProgress(handed_, size);
      }
    }
    // A change while the last block was on its way is a change under the transfer all the same.
    ExpectUnchanged(opened);
    if (observer_ != nullptr) {
      if (auto refused = observer_->CheckSent()) throw FileError(*refused);
    }
    // Complete only once the instrument's side has taken every byte: until then a reset, or a
    // close of ours with its bytes unread, could still throw the end of the image away.
    acknowledgements_.Limit(request_.finish_timeout);
    if (const auto error = FinishSending(sockets_, connection.handle(), acknowledgements_);
        error != SocketError::kNone) {
      return NetworkFailure(UpgradeStep::kSendData, error, connection);
    }
    view_.AppendLog(kLogTransferComplete);
    file_->Close();
    file_.reset();
    return Completed(connection, UpgradeOutcome::kCompleted);
  }

  // Fills `block` unless the file ends first; the count read.
  std::size_t ReadBlock(std::span<char> block) {
    std::size_t got = 0;
    while (got < block.size()) {
      const std::size_t read = file_->Read(block.subspan(got));
      if (read == 0) break;
      got += read;
    }
    return got;
  }

  // Sharing never keeps every writer out (see FirmwareFile): what goes out must be one version.
  void ExpectUnchanged(const FileIdentity& opened) const {
    if (file_->Identity() != opened) {
      throw FileError("the firmware file changed while it was sent");
    }
  }

  // Ending for a failed socket call: the message first, then everything closed, the connection
  // with a reset so that an instrument that stopped reading learns at once; the inputs stay so
  // that the operator can try again at once.
  UpgradeResult NetworkFailure(UpgradeStep step, SocketError error, Connection& connection) {
    CountAcknowledged(connection);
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
    // Complete means every byte acknowledged, whatever a count of the system's says.
    if (outcome == UpgradeOutcome::kCompleted) {
      bytes_sent_ = handed_;
    } else {
      CountAcknowledged(connection);
    }
    connection.Close(cut_short ? Closing::kReset : Closing::kOrderly);
    view_.BlankAddress();
    view_.EmptyPath();
    view_.EnableUpgrade(true);
    return Finish(outcome);
  }

  // Once the size was announced, one more look before the connection closes: the image bytes the
  // instrument's TCP acknowledged, past the request and the size text.
  void CountAcknowledged(Connection& connection) {
    if (!image_start_) return;
    const std::uint64_t acknowledged =
        acknowledgements_.Acknowledged(sockets_.Look(connection.handle()));
    bytes_sent_ = std::clamp(acknowledged, *image_start_, *image_start_ + handed_) - *image_start_;
  }

  UpgradeResult Finish(UpgradeOutcome outcome) const {
    return {outcome, image_size_, bytes_sent_, out_of_descriptors_, file_error_, reply_};
  }

  const UpgradeRequest& request_;
  SocketLayer& sockets_;
  UpgradeView& view_;
  ImageObserver* const observer_;
  AcknowledgementClock acknowledgements_;
  std::optional<FirmwareFile> file_;
  std::uint64_t image_size_ = 0;
  std::optional<std::uint64_t> image_start_;  // bytes accepted before the image's first
  std::uint64_t handed_ = 0;                  // image bytes accepted by the connection
  std::uint64_t bytes_sent_ = 0;              // of them, acknowledged at the end
  bool out_of_descriptors_ = false;
  std::string file_error_;
  std::string reply_;  // a reply other than READY
};

}  // namespace

UpgradeResult RunUpgrade(const UpgradeRequest& request, SocketLayer& sockets, UpgradeView& view) {
  return Upgrade(request, sockets, view).Run();
}

}  // namespace tolvane
