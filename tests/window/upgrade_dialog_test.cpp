// What the window does, over a toolkit of the test's own: controls as plain values, boxes answered
// from a list, and a window thread of its own that carries out every call, the worker's included,
// one at a time. Each toolkit's tests then show that its controls do what these calls ask.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/journal.h"
#include "tests/support/operator_texts.h"
#include "tests/support/scripted_sockets.h"
#include "tests/support/temp_files.h"
#include "ui/Tolvane.h"
#include "ui/UpgradeDialog.h"

namespace tolvane::ui {
namespace {

namespace text = testing::text;
using namespace std::chrono_literals;

// A thread that carries out calls one at a time, as a window thread does its messages.
class WindowThread {
 public:
  WindowThread() : thread_([this] { Loop(); }) {}
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;
  ~WindowThread() {
    Post(nullptr);
    thread_.join();
  }

  // Carries `call` out on the window thread and returns once it has.
  void Call(const std::function<void()>& call) {
    bool done = false;
    Post([&] {
      call();
      const std::lock_guard lock(mutex_);
      done = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done; });
  }

  bool OnIt() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Post(std::function<void()> call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  void Loop() {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !calls_.empty(); });
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      if (!call) return;
      call();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> calls_;
  std::thread thread_;
};

class FakeDialog;

// The hand-over: a worker's operation is carried out on the window thread while the worker waits;
// once the dialog is gone, nothing is.
class FakeLink final : public WindowLink {
 public:
  FakeLink(WindowThread& window, FakeDialog& dialog) : window_(window), dialog_(&dialog) {}
  void Run(const Operation& operation) override;
  void Detach() { dialog_ = nullptr; }  // window thread only

 private:
  WindowThread& window_;
  FakeDialog* dialog_;
};

// The dialog's controls as plain values. Every call writes what it did into the journal, and each
// must come on the window thread.
class FakeDialog final : public UpgradeDialog {
 public:
  FakeDialog(WindowThread& window, UpgradeTarget target)
      : UpgradeDialog(target), window_(window), link_(std::make_shared<FakeLink>(window, *this)) {}
  ~FakeDialog() override {
    window_.Call([this] { link_->Detach(); });
  }

  // Both read on the window thread, as the window's own handlers do.
  std::string path;
  AddressEntry address;
  bool upgrade_enabled = true;
  std::string log;
  std::deque<Answer> answers;  // for the boxes; OK once they run out
  testing::Journal journal;    // window thread only
  bool off_the_window_thread = false;

 protected:
  std::string PathText() override { return Note("path", path); }
  AddressEntry AddressFields() override { return Note("address", address); }
  void SetUpgradeEnabled(bool enabled) override {
    upgrade_enabled = enabled;
    Note(enabled ? "enable" : "disable", 0);
  }
  void ReplaceLogSelection(std::string_view log_text) override {
    log += log_text;
    Note("log", 0);
  }
  void ClearAddress() override {
    address = {};
    Note("blank", 0);
  }
  void ClearPath() override {
    path.clear();
    Note("empty", 0);
  }
  void ClearLog() override {
    log.clear();
    Note("clear", 0);
  }
  Answer ShowBox(std::string_view message, Buttons buttons) override {
    Note(std::string(buttons == Buttons::kOk ? "box " : "question ") + std::string(message), 0);
    if (answers.empty()) return Answer::kOk;
    const Answer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void EndDialog(int result) override { Note("end " + std::to_string(result), 0); }
  void ShowProgress(Progress state, unsigned percent) override {
    const char* const names[] = {"none", "normal", "error"};
    Note("progress " + std::string(names[static_cast<int>(state)]) + " " + std::to_string(percent),
         0);
  }

 public:
  std::shared_ptr<WindowLink> Link() override { return link_; }

 private:
  template <typename T>
  T Note(const std::string& entry, T value) {
    off_the_window_thread = off_the_window_thread || !window_.OnIt();
    journal.push_back(entry);
    return value;
  }

  WindowThread& window_;
  std::shared_ptr<FakeLink> link_;
};

void FakeLink::Run(const Operation& operation) {
  window_.Call([&] {
    if (dialog_ != nullptr) operation(*dialog_);
  });
}

class UpgradeDialogTest : public ::testing::Test {
 protected:
  // Presses Upgrade on the window thread and waits for the worker it may have started to end.
  void PressUpgrade() {
    window_.Call([&] { dialog_.OnUpgrade(); });
    for (const auto give_up = std::chrono::steady_clock::now() + 20s; !UpgradeEnabled();) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the worker did not end";
      std::this_thread::sleep_for(1ms);
    }
  }
  bool UpgradeEnabled() {
    bool enabled = false;
    window_.Call([&] { enabled = dialog_.upgrade_enabled; });
    return enabled;
  }
  testing::Journal WindowJournal() {
    testing::Journal journal;
    window_.Call([&] { journal = dialog_.journal; });
    return journal;
  }

  testing::TempDir dir_;
  testing::Journal sockets_journal_;
  testing::ScriptedSockets sockets_{sockets_journal_};
  WindowThread window_;
  FakeDialog dialog_{window_, {&sockets_, 7000}};
};

AddressEntry Typed(std::uint32_t value, int filled) {
  return {false, filled, value};
}

// An accepted press: the address stored, Upgrade disabled at once, and the upgrade carried out on
// a thread of its own, reporting through calls on the window thread until it enables Upgrade again.
TEST_F(UpgradeDialogTest, UpgradeRunsOnItsOwnThreadAndReportsOnTheWindowThread) {
  dialog_.path = dir_.Write("image.bin", "fw");
  dialog_.address = Typed(0xC0A80114, 4);  // 192.168.1.20

  PressUpgrade();

  EXPECT_EQ(g_dwInstrumentAddress, 0xC0A80114u);
  EXPECT_EQ(sockets_.connected_to, (Endpoint{0xC0A80114, 7000}));
  EXPECT_EQ(sockets_.sent, "REQUEST2fw");
  EXPECT_EQ(WindowJournal(),
            (testing::Journal{"path", "address", "disable", "disable", "log", "log", "log", "log",
                              "progress normal 0", "log", "progress normal 100", "log", "blank",
                              "empty", "progress none 0", "enable"}));
  window_.Call([&] {
    EXPECT_EQ(dialog_.log, std::string(text::kSocketCreated) + std::string(text::kConnecting) +
                               std::string(text::kConnected) + std::string(text::kReady) +
                               std::string(text::kTransferring) +
                               std::string(text::kTransferComplete));
    EXPECT_FALSE(dialog_.off_the_window_thread);
  });
}

// The desktop's progress beside the window: one call a percent while the image goes out, the error
// state while a failure's box is up, and taken away at every ending, just before Upgrade comes
// back. The dialog's own texts are the same as ever.
TEST_F(UpgradeDialogTest, ProgressBesideTheWindowFollowsTheTransferAndEndsWithIt) {
  const std::string image_path = dir_.Write("image.bin", std::string(300 * 4096, 'x'));
  std::vector<std::string> percents;  // "progress normal 0" to "progress normal 100"
  for (int percent = 0; percent <= 100; ++percent) {
    percents.push_back("progress normal " + std::to_string(percent));
  }
  const auto upto = [&](int last) {
    return std::vector<std::string>(percents.begin(), percents.begin() + last + 1);
  };
  const auto then = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  constexpr std::size_t kNoFailure = SIZE_MAX;
  const std::string reset_box = "box " + std::string(text::kResetByInstrument);
  const struct {
    std::string name, path;
    SocketError connect_error;
    std::string reply;
    std::size_t failing_send;  // counting from the request; 2 is the image's first chunk
    testing::Journal seen;
  } cases[] = {
      {"complete", image_path, SocketError::kNone, "READY", kNoFailure,
       then(percents, {"progress none 0", "enable"})},
      {"reset half way", image_path, SocketError::kNone, "READY", 2 + 150,
       then(upto(50), {"progress error 50", reset_box, "progress none 0", "enable"})},
      {"refused",
       image_path,
       SocketError::kConnectionRefused,
       "READY",
       kNoFailure,
       {"progress error 0", "box " + std::string(text::kConnectionRefused), "progress none 0",
        "enable"}},
      {"not ready", image_path, SocketError::kNone, "BUSY", kNoFailure, {"enable"}},
      {"file error",
       dir_.path(),
       SocketError::kNone,
       "READY",
       kNoFailure,
       {"progress error 0", "box File exception error!", "progress none 0", "enable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockets_.connect_error = c.connect_error;
    sockets_.reply = c.reply;
    sockets_.on_send = [&c, call = std::size_t{0}](std::size_t,
                                                   std::span<const char> data) mutable {
      if (call++ == c.failing_send)
        return SocketResult<std::size_t>{0, SocketError::kConnectionReset};
      return SocketResult<std::size_t>{data.size()};
    };
    window_.Call([&] {
      dialog_.journal.clear();
      dialog_.path = c.path;
      dialog_.address = Typed(0x7F000001, 4);
    });
    PressUpgrade();
    testing::Journal seen;
    for (const auto& entry : WindowJournal()) {
      if (entry.starts_with("progress") || entry.starts_with("box") || entry == "enable") {
        seen.push_back(entry);
      }
    }
    EXPECT_EQ(seen, c.seen);
  }
}

// A refused input shows its one box and changes nothing: no worker, Upgrade stays enabled.
// The window's upgrade waits for the image as long as the instrument keeps the connection, but
// after the last byte it waits 60 s at most for the instrument to acknowledge anything: then the
// time-out's box, and a reset, never "complete". On the scripted layer's clock, so nothing waits.
TEST_F(UpgradeDialogTest, FinishAfterTheLastByteIsBoundedTheImageIsNot) {
  using Stage = ConnectionLook::Stage;
  FakeDialog dialog(window_, {&sockets_, 7000, &sockets_.time});
  const auto press = [&] {
    window_.Call([&] {
      dialog.journal.clear();
      dialog.log.clear();
      dialog.path = dir_.Write("image.bin", std::string(150 * 1024, 'x'));
      dialog.address = Typed(0x7F000001, 4);
      dialog.OnUpgrade();
    });
    for (const auto give_up = std::chrono::steady_clock::now() + 20s;;) {
      bool enabled = false;
      window_.Call([&] { enabled = dialog.upgrade_enabled; });
      if (enabled) break;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the worker did not end";
      std::this_thread::sleep_for(1ms);
    }
  };
  const auto boxes = [&] {
    testing::Journal seen;
    window_.Call([&] {
      for (const auto& entry : dialog.journal) {
        if (entry.starts_with("box")) seen.push_back(entry);
      }
    });
    return seen;
  };

  // Every byte in our buffers, then nothing more acknowledged.
  sockets_.on_look = [](std::size_t) {
    return ConnectionLook{.stage = Stage::kEndSent, .acknowledged = 20'000};
  };
  press();
  EXPECT_EQ(boxes(), (testing::Journal{"box Connection dropped because of a network failure or "
                                       "instrument went down without notice"}));
  EXPECT_EQ(sockets_journal_.back(), "reset");
  EXPECT_GE(sockets_.time.elapsed(), 60s);
  EXPECT_LT(sockets_.time.elapsed(), 61s);
  window_.Call([&] { EXPECT_EQ(dialog.log.find(text::kTransferComplete), std::string::npos); });

  // No room and no acknowledgement for ten minutes while the image goes out, then the rest.
  const auto waited_from = sockets_.time.elapsed();
  const auto stalled = [&] { return sockets_.time.elapsed() - waited_from < 10min; };
  sockets_journal_.clear();
  sockets_.on_send = [&](std::size_t, std::span<const char> data) {
    return data.size() == 4096 && stalled() ? SocketResult<std::size_t>{0, SocketError::kWouldBlock}
                                            : SocketResult<std::size_t>{data.size()};
  };
  sockets_.on_await_room = [&] { return !stalled(); };
  sockets_.on_look = [&](std::size_t) {
    return stalled() ? ConnectionLook{.stage = Stage::kOpen, .acknowledged = 12}
                     : ConnectionLook{.stage = Stage::kEndAcknowledged};
  };
  press();
  EXPECT_EQ(boxes(), testing::Journal{});
  EXPECT_EQ(sockets_journal_.back(), "close");
  window_.Call([&] { EXPECT_NE(dialog.log.find(text::kTransferComplete), std::string::npos); });
}

TEST_F(UpgradeDialogTest, RefusedInputShowsOneBoxAndStartsNothing) {
  const auto image = dir_.Write("image.bin", "fw");
  const struct {
    std::string path;
    AddressEntry address;
    std::string_view message;
  } cases[] = {
      {"", {}, text::kNothingEntered},
      {image, {}, text::kAddressNotEntered},
      {image, Typed(0x0A000000, 3), text::kAddressNotProper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    window_.Call([&] {
      dialog_.journal.clear();
      dialog_.path = c.path;
      dialog_.address = c.address;
      dialog_.OnUpgrade();
      EXPECT_EQ(dialog_.journal,
                (testing::Journal{"path", "address", "box " + std::string(c.message)}));
      EXPECT_TRUE(dialog_.upgrade_enabled);
    });
  }
  EXPECT_TRUE(sockets_journal_.empty());
}

TEST_F(UpgradeDialogTest, ExitEndsTheDialogOnlyOnYes) {
  window_.Call([&] {
    dialog_.answers = {UpgradeDialog::Answer::kNo, UpgradeDialog::Answer::kYes};
    dialog_.OnExit();
    dialog_.OnExit();
    const std::string question = "question " + std::string(text::kExitQuestion);
    EXPECT_EQ(dialog_.journal, (testing::Journal{question, question, "end 1004"}));
    dialog_.OnClearMessages();
    EXPECT_EQ(dialog_.journal.back(), "clear");
  });
}

// The thread's exit code: 1 for a network failure or a refused reply, else 0, a file error
// included. A worker whose dialog is gone touches nothing and reports a failure.
TEST_F(UpgradeDialogTest, WorkerExitCodes) {
  window_.Call([&] { dialog_.path = dir_.Write("image.bin", "fw"); });
  const auto run = [&] {
    std::shared_ptr<WindowLink> link;
    window_.Call([&] { link = dialog_.Link(); });
    return UpgradeThreadProc(link);
  };
  EXPECT_EQ(run(), 0u);
  sockets_.reply = "BUSY";
  EXPECT_EQ(run(), 1u);
  sockets_.reply = "READY";
  sockets_.connect_error = SocketError::kConnectionRefused;
  EXPECT_EQ(run(), 1u);
  sockets_.connect_error = SocketError::kNone;
  window_.Call([&] { dialog_.path = dir_.path(); });  // a folder fails as it is opened
  EXPECT_EQ(run(), 0u);

  std::shared_ptr<WindowLink> link;
  {
    FakeDialog gone(window_, {&sockets_, 7000});
    window_.Call([&] { link = gone.Link(); });
  }
  sockets_journal_.clear();
  EXPECT_EQ(UpgradeThreadProc(link), 1u);
  EXPECT_TRUE(sockets_journal_.empty());
}

// ---- The start: each toolkit's part, as this test plays it ----

struct StartSeen {
  std::vector<std::string> failures;
  std::optional<UpgradeTarget> dialog_ran;
} start_seen;

}  // namespace

std::string LoadResourceString(unsigned id) {
  return id == 103 ? "Windows sockets initialization failed." : "";
}
void ShowStartupFailure(std::string_view message) {
  start_seen.failures.emplace_back(message);
}
void RunMainDialog(UpgradeTarget target) {
  start_seen.dialog_ran = target;
}

namespace {

// Without a usable socket layer, only the start-up box and exit code 1; otherwise the dialog runs
// with the application's target.
TEST(UpgradeApp, StartsTheSocketsOrSaysItCannot) {
  testing::Journal journal;
  testing::ScriptedSockets sockets(journal);
  sockets.start_error = std::make_error_code(std::errc::not_supported);
  start_seen = {};
  CUpgradeApp failing(sockets, 7001);
  failing.InitInstance();
  EXPECT_EQ(start_seen.failures, std::vector<std::string>{std::string(text::kSocketsInitFailed)});
  EXPECT_FALSE(start_seen.dialog_ran);
  EXPECT_EQ(failing.ExitInstance(), 1);

  sockets.start_error.clear();
  start_seen = {};
  CUpgradeApp app(sockets, 7001);
  app.InitInstance();
  EXPECT_TRUE(start_seen.failures.empty());
  ASSERT_TRUE(start_seen.dialog_ran);
  EXPECT_EQ(start_seen.dialog_ran->sockets, &sockets);
  EXPECT_EQ(start_seen.dialog_ran->port, 7001);
  EXPECT_EQ(app.ExitInstance(), 0);
  EXPECT_TRUE(journal.empty());
}

}  // namespace
}  // namespace tolvane::ui
