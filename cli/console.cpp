/*
 * Formats byte counts, durations and transfer progress, and serialises everything tolvane-cli
 * prints. Workers register a Transfer with AddTransfer and update its atomics. A drawer thread,
 * started only when progress is drawn, wakes every 100 ms to erase the bars it drew and draw one
 * for each running transfer. Every Out or Err line first erases the bars under the same mutex, so
 * it lands above them. StopDrawing erases the bars for good and joins the drawer; the destructor
 * calls it too, and a second call finds nothing to erase or join.
 */
#include "cli/console.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "cli/terminal.h"

namespace tolvane {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// snprintf truncates to 63 characters plus the terminator.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Binary units: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
std::string FormatBytes(double bytes) {
  if (bytes < 1024) return Printf("%.0f B", bytes);
  if (bytes < 1024.0 * 1024) return Printf("%.1f KiB", bytes / 1024);
  if (bytes < 1024.0 * 1024 * 1024) return Printf("%.1f MiB", bytes / (1024.0 * 1024));
  return Printf("%.2f GiB", bytes / (1024.0 * 1024 * 1024));
}

std::string FormatDuration(double seconds) {
  // Rounds to the nearest second, and negative values count as 0. For example, 3725.4 gives
  // "1:02:05" and 59.6 gives "1:00".
  const auto whole = static_cast<long long>(std::max(0.0, seconds) + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

std::string FormatBar(std::string_view label, std::uint64_t sent, std::uint64_t total,
                      double elapsed_seconds, int columns) {
  // An empty image counts as wholly sent, which also avoids dividing by zero.
  const double fraction = total == 0 ? 1.0 : static_cast<double>(sent) / static_cast<double>(total);
  // With no time elapsed the rate is 0, and then neither the rate nor the time left is shown.
  const double rate = elapsed_seconds > 0 ? static_cast<double>(sent) / elapsed_seconds : 0;
  // Rounded down, so 99.9% still shows 99% until the last byte.
  std::string figures = Printf(" %3.0f%%", std::floor(fraction * 100)) + "  " +
                        FormatBytes(static_cast<double>(sent)) + " of " +
                        FormatBytes(static_cast<double>(total)) + " sent";
  if (rate > 0) {
    figures += "  " + FormatBytes(rate) + "/s  " +
               FormatDuration(static_cast<double>(total - sent) / rate) + " left";
  }
  std::string line(label);
  if (!line.empty()) line += ' ';
  // The bar keeps one width from line to line and redraw to redraw, whatever the figures say.
  constexpr int kFiguresRoom = 60;
  // The columns left after the final column (kept free), the label, the two brackets and 60 for
  // the figures. At 120 columns with a 9-character label: 120 - 1 - 9 - 2 - 60 = 48, so the bar is
  // 30 wide.
  const int room = columns - 1 - static_cast<int>(line.size()) - 2 - kFiguresRoom;
  if (room >= 10) {
    const auto width = static_cast<std::size_t>(std::min(room, 30));
    // Truncated: half sent on a 30-wide bar fills 15 marks.
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
    line += '[' + std::string(filled, '#') + std::string(width - filled, '-') + ']';
  }
  line += figures;
  // Never wider than the terminal: a wrapped bar would leave its tail behind when erased.
  if (columns > 1 && line.size() >= static_cast<std::size_t>(columns)) {
    line.resize(static_cast<std::size_t>(columns - 1));
  }
  return line;
}

Console::Console(std::FILE* out, bool draw_progress) : out_(out), draw_progress_(draw_progress) {
  if (!draw_progress_) return;
  try {
    // When thread creation throws, drawer_ stays unjoinable, so StopDrawing skips the join.
    drawer_ = std::thread([this] { DrawLoop(); });
  } catch (const std::system_error&) {
    // No thread to be had: the lines come without bars.
  }
}

Console::~Console() {
  // The drawer uses mutex_ and transfers_, so it has to be joined before those members are
  // destroyed.
  StopDrawing();
}

Console::Transfer& Console::AddTransfer(std::string label) {
  std::lock_guard lock(mutex_);
  // A deque keeps existing elements in place on emplace_back, so references handed out earlier
  // stay valid while other transfers are added.
  Transfer& transfer = transfers_.emplace_back();
  transfer.label = std::move(label);
  return transfer;
}

void Console::Out(std::string_view line) {
  Write(out_, line);
}

void Console::Err(std::string_view line) {
  Write(stderr, line);
}

void Console::Write(std::FILE* stream, std::string_view line) {
  std::lock_guard lock(mutex_);
  // The bars come back at the next redraw, so lines never push the redraw rate up.
  EraseBars();
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void Console::StopDrawing() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the drawer's wait predicate sees it. Bars erased here are never
    // redrawn, because the loop ends on its next check.
    stopping_ = true;
    EraseBars();
  }
  wake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
}

void Console::DrawLoop() {
  std::unique_lock lock(mutex_);
  // wait_for returns false on each 100 ms timeout, which redraws, and true once stopping_ is set.
  while (!wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_; })) {
    EraseBars();
    DrawBars();
  }
}

void Console::EraseBars() {
  if (bar_lines_ == 0) return;
  // Up to the first bar, to the start of the line, and clear everything below.
  std::fprintf(out_, "\x1b[%dA\r\x1b[J", bar_lines_);
  std::fflush(out_);
  bar_lines_ = 0;
}

void Console::DrawBars() {
  const int columns = TerminalColumns(out_);
  // A raw tick count in the same steady_clock units that Transfer::started holds.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::size_t label_width = 0;
  // The width is taken over every transfer, finished ones included, so the bars stay aligned as
  // transfers come and go.
  for (const Transfer& transfer : transfers_) {
    label_width = std::max(label_width, transfer.label.size());
  }
  std::string screen;
  for (const Transfer& transfer : transfers_) {
    if (!transfer.running.load(std::memory_order_acquire)) continue;
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::duration(
        now - transfer.started.load(std::memory_order_relaxed)));
    std::string label = transfer.label;
    label.resize(label_width, ' ');
    screen += FormatBar(label, transfer.sent.load(std::memory_order_relaxed),
                        transfer.total.load(std::memory_order_relaxed), elapsed.count(), columns);
    screen += '\n';
    // Counted so that the next erase moves up exactly as many lines as were drawn.
    ++bar_lines_;
  }
  if (screen.empty()) return;
  std::fwrite(screen.data(), 1, screen.size(), out_);
  std::fflush(out_);
}

}  // namespace tolvane
