// What tolvane-cli writes: whole lines to standard output and standard error from any worker
// thread, and, on a terminal, a progress bar per running transfer below them, redrawn at most ten
// times a second by a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane {

class Console {
 public:
  // One instrument's transfer as its bar shows it. Its worker writes the figures as chunks go
  // out (relaxed stores, nothing else); the drawing thread only reads them.
  struct Transfer {
    std::string label;
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::chrono::steady_clock::rep> started{0};
  };

  // Lines for Out and the bars go to `out`; Err writes to standard error.
  Console(std::FILE* out, bool draw_progress);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console();

  // A transfer to draw while it runs; the reference stays valid as long as the console.
  Transfer& AddTransfer(std::string label);

  void Out(std::string_view line);
  void Err(std::string_view line);
  // Takes the bars off the screen for good.
  void StopDrawing();

 private:
  void Write(std::FILE* stream, std::string_view line);
  void DrawLoop();
  void EraseBars();
  void DrawBars();

  std::FILE* const out_;
  const bool draw_progress_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<Transfer> transfers_;
  int bar_lines_ = 0;  // lines of bars now on the screen, below the cursor's line
  std::thread drawer_;
};

// Byte counts and times as the bars and the summary show them.
std::string FormatBytes(double bytes);
std::string FormatDuration(double seconds);
// One bar line of `columns` characters at most.
std::string FormatBar(std::string_view label, std::uint64_t sent, std::uint64_t total,
                      double elapsed_seconds, int columns);

}  // namespace tolvane
