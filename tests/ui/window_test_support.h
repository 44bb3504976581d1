// Helpers for driving the real window under the offscreen platform: answering modal boxes,
// typing into whatever has the focus, and a socket layer that can hold a worker at its reply.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "engine/socket_layer.h"

namespace tolvane::testing {

struct SeenBox {
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QWidget* owner = nullptr;
  Qt::WindowModality modality = Qt::NonModal;
};

// Watches for modal windows while it lives. Each message box is recorded and answered with the
// next of `answers` (OK once they run out); any other modal window goes to `on_other_modal`.
class ModalWatcher {
 public:
  explicit ModalWatcher(std::deque<QMessageBox::StandardButton> answers = {})
      : answers_(std::move(answers)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

  QList<SeenBox> boxes;
  std::function<void(QWidget&)> on_other_modal;
  int other_modals = 0;

  QStringList Texts() const {
    QStringList texts;
    for (const SeenBox& box : boxes) texts << box.text;
    return texts;
  }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == handled_ || !modal->isVisible()) return;
    handled_ = modal;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      QWidget* owner = box->parentWidget();
      boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(), owner,
                    box->windowModality()});
      const auto answer = answers_.empty() ? QMessageBox::Ok : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      if (QAbstractButton* button = box->button(answer)) button->click();
    } else {
      ++other_modals;
      if (on_other_modal) on_other_modal(*modal);
    }
  }

  std::deque<QMessageBox::StandardButton> answers_;
  QTimer timer_;
  QWidget* handled_ = nullptr;
};

// The caption every box must carry: the test executable's own name.
inline QString ExpectedCaption() {
  return QFileInfo(QCoreApplication::arguments().first()).completeBaseName();
}

inline QString FromText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// How a log line reads in the window: CR LF pairs are line breaks.
inline QString Shown(std::string_view log_text) {
  return FromText(log_text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Types `keys` into whatever has the focus at each key, as an operator at the keyboard.
// '\b' is Backspace.
inline void TypeKeys(const QString& keys) {
  for (const QChar key : keys) {
    QWidget* target = QApplication::focusWidget();
    QVERIFY(target != nullptr);
    if (key == QLatin1Char('\b')) {
      QTest::keyClick(target, Qt::Key_Backspace);
    } else {
      QTest::keyClick(target, key.toLatin1());
    }
  }
}

inline void PressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget();
  QVERIFY(target != nullptr);
  QTest::keyClick(target, key, modifiers);
}

// The platform's sockets, except that the reply wait holds until the test opens the gate.
class GatedSockets : public SocketLayer {
 public:
  std::atomic<bool> waiting{false};
  std::atomic<int> closes{0};
  std::function<void()> before_send;  // runs on the worker's thread

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

  std::error_code Start() override { return real_.Start(); }
  SocketResult<SocketHandle> Create() override { return real_.Create(); }
  SocketError Connect(SocketHandle socket, Endpoint to, Timeout timeout) override {
    return real_.Connect(socket, to, timeout);
  }
  SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) override {
    if (before_send) before_send();
    return real_.Send(socket, data);
  }
  bool AwaitRoom(SocketHandle socket, std::chrono::milliseconds timeout) override {
    return real_.AwaitRoom(socket, timeout);
  }
  SocketError ShutdownSend(SocketHandle socket) override { return real_.ShutdownSend(socket); }
  ConnectionLook Look(SocketHandle socket) override { return real_.Look(socket); }
  PeerHardwareAddress LookUpPeer(SocketHandle socket) override { return real_.LookUpPeer(socket); }
  SocketResult<std::size_t> Receive(SocketHandle socket, std::span<char> buffer,
                                    Timeout timeout) override {
    waiting = true;
    {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
    }
    return real_.Receive(socket, buffer, timeout);
  }
  void Close(SocketHandle socket, Closing how) noexcept override {
    real_.Close(socket, how);
    ++closes;
  }

 private:
  SocketLayer& real_ = PlatformSocketLayer();
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The sides of `control`'s frame that do not show in `dialog`'s picture at the screen's scale:
// each side's outermost line of pixels, half-way along it, must lie inside the dialog and stand
// out from the dialog's face (at 200% a one-pixel line is two screen pixels, of which one will
// do). Empty when the frame shows whole.
inline QStringList HiddenFrameSides(QWidget& dialog, const QWidget& control) {
  const QImage picture = dialog.grab().toImage();
  const int scale = qRound(picture.devicePixelRatio());
  const QRect place = control.geometry();
  const int face = qGray(dialog.palette().color(QPalette::Window).rgb());
  const struct {
    const char* side;
    QPoint pixel;
  } edges[] = {
      {"left", {place.left(), place.center().y()}},
      {"top", {place.center().x(), place.top()}},
      {"right", {place.right(), place.center().y()}},
      {"bottom", {place.center().x(), place.bottom()}},
  };
  QStringList hidden;
  for (const auto& edge : edges) {
    const QRect screen_pixels(edge.pixel * scale, QSize(scale, scale));
    bool shows = false;
    for (int x = screen_pixels.left(); x <= screen_pixels.right(); ++x) {
      for (int y = screen_pixels.top(); y <= screen_pixels.bottom(); ++y) {
        shows = shows || (picture.rect().contains(x, y) &&
                          std::abs(qGray(picture.pixel(x, y)) - face) >= 32);
      }
    }
    if (!shows || !dialog.rect().contains(place)) hidden << QLatin1String(edge.side);
  }
  return hidden;
}

// The fewest pixels between a pixel of a picture `width` by `height` that `ink` picks (by its
// column and row) and the nearest side of the picture. -1 when it picks none.
inline int InkMargin(int width, int height, const std::function<bool(int, int)>& ink) {
  int margin = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!ink(x, y)) continue;
      const int nearest = std::min({x, y, width - 1 - x, height - 1 - y});
      margin = margin < 0 ? nearest : std::min(margin, nearest);
    }
  }
  return margin;
}

// The push buttons of `dialog` whose text comes nearer than `margin` pixels (at 100%) to one of
// their sides, as each draws itself at the screen's scale: its text's pixels are those that change
// when it is drawn without its text. Their texts; empty when all stand clear.
inline QStringList CrowdedButtons(QWidget& dialog, qreal margin) {
  QStringList crowded;
  for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
    const QString text = button->text();
    const QImage with_text = button->grab().toImage();
    button->setText(QString());
    const QImage without_text = button->grab().toImage();
    button->setText(text);
    const int nearest = InkMargin(with_text.width(), with_text.height(), [&](int x, int y) {
      return with_text.pixel(x, y) != without_text.pixel(x, y);
    });
    if (nearest < qRound(margin * with_text.devicePixelRatio())) crowded << text;
  }
  return crowded;
}

// How far the drawing of `picture` keeps from the picture's sides, in pixels at 100%: its pixels
// that stand out from the colour of its corner.
inline qreal DrawingMargin(const QPixmap& picture) {
  const QImage image = picture.toImage();
  const QRgb corner = image.pixel(0, 0);
  const int nearest = InkMargin(image.width(), image.height(), [&](int x, int y) {
    const QRgb pixel = image.pixel(x, y);
    return std::abs(qRed(pixel) - qRed(corner)) + std::abs(qGreen(pixel) - qGreen(corner)) +
               std::abs(qBlue(pixel) - qBlue(corner)) >=
           48;
  });
  return nearest / image.devicePixelRatio();
}

}  // namespace tolvane::testing
