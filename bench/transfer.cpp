// The transfer benchmark: how fast tolvane-cli hands an image to the network, against the
// simplest programs that could do the same, all on loopback in one run.
//
//   transfer [--runs N] [--dir DIR] [--skip-huge]
//
// Senders, each a process of its own, timed from its start until the receiver has everything:
//   tolvane-cli   the real thing
//   4096 loop     the protocol, then read(4096)/send() in a loop: the least a sender must do
//   sendfile      the protocol, then sendfile(): no copies through user space at all
//   socat, nc     the image file pushed as it is, 16 KiB a block
// Receivers: tolvane-instrument (hashing, storing nothing), and a plain sink that answers READY
// to a request and otherwise only counts bytes. Every sender goes into the plain sink, the three
// that speak the protocol into the instrument as well. A 64 MiB and a 1 GiB image, rounds
// interleaved after a warm-up; then a 4 GiB + 1 byte image end to end, its size text and SHA-256
// checked against sha256sum.
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform_sockets.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/tool_processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::testing::ChildProcess;
using tolvane::testing::ConnectionReport;
using tolvane::testing::Instrument;

using tolvane::PlatformSocketLayer;
using tolvane::SocketHandle;
using tolvane::testing::kLoopback;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "transfer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// ---- the senders that run as this program itself ----------------------------------------------

SocketHandle Connect(std::uint16_t port) {
  std::error_code error;
  const SocketHandle socket = tolvane::Connect({kLoopback, port}, error);
  if (socket == tolvane::kNoSocket) Die("connect");
  return socket;
}

void SendAll(SocketHandle socket, const char* data, std::size_t size) {
  if (tolvane::SendAll(PlatformSocketLayer(), socket, {data, size}) !=
      tolvane::SocketError::kNone) {
    Die("send");
  }
}

// REQUEST, READY and the size text, as tolvane-cli does before the image.
void Handshake(SocketHandle socket, std::uint64_t size) {
  SendAll(socket, "REQUEST", 7);
  char reply[100] = {};
  const auto received = PlatformSocketLayer().Receive(socket, {reply, sizeof reply - 1}, {});
  if (!received.ok() || received.value == 0 || std::strcmp(reply, "READY") != 0) {
    Die("no READY");
  }
  const std::string text = std::to_string(size);
  SendAll(socket, text.data(), text.size());
}

int SendLoop(std::uint16_t port, const char* path) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (file < 0 || ::fstat(file, &status) != 0) Die(path);
  const SocketHandle socket = Connect(port);
  Handshake(socket, static_cast<std::uint64_t>(status.st_size));
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(file, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Die("read");
    if (got == 0) break;
    SendAll(socket, chunk, static_cast<std::size_t>(got));
  }
  tolvane::CloseSocket(socket);
  ::close(file);
  return 0;
}

int SendFile(std::uint16_t port, const char* path) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (file < 0 || ::fstat(file, &status) != 0) Die(path);
  const SocketHandle socket = Connect(port);
  Handshake(socket, static_cast<std::uint64_t>(status.st_size));
  off_t offset = 0;
  while (offset < status.st_size) {
    // A socket of this platform's layer is its descriptor.
    const ssize_t sent = ::sendfile(static_cast<int>(socket), file, &offset,
                                    static_cast<std::size_t>(status.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) Die("sendfile");
  }
  tolvane::CloseSocket(socket);
  ::close(file);
  return 0;
}

// ---- receivers ----------------------------------------------------------------------------------

// How long any one process may take: a 4 GiB image on a slow machine, with room to spare.
constexpr auto kPatience = std::chrono::minutes(30);

void RequireListening(const Instrument& instrument) {
  if (!instrument.listening()) {
    std::fprintf(stderr, "transfer: tolvane-instrument did not start\n");
    std::exit(1);
  }
}

std::string Describe(const std::optional<ConnectionReport>& report) {
  if (!report) return "nothing";
  return "announced " + report->announced + " received " + report->received + " sha256 " +
         report->sha256 + " " + report->verdict;
}

// The largest resident size it has had, as the kernel counts it for this program alone (the
// resource usage of a child would include what the spawning process had before exec).
long PeakRssKib(Instrument& instrument) {
  std::ifstream status("/proc/" + std::to_string(instrument.process().pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Accepts one connection after another and reads each to its end, counting the bytes.
class PlainSink {
 public:
  PlainSink() {
    std::error_code error;
    listener_ = tolvane::Listen({kLoopback, 0}, 4, error);
    if (listener_ == tolvane::kNoSocket) Die("sink");
    port_ = tolvane::LocalEndpoint(listener_).port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~PlainSink() {
    stopping_ = true;
    thread_.join();
    tolvane::CloseSocket(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Waits for the next connection to end; its byte count.
  std::uint64_t NextTotal() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !totals_.empty(); });
    const std::uint64_t total = totals_.front();
    totals_.erase(totals_.begin());
    return total;
  }

 private:
  void Serve() {
    auto& sockets = PlatformSocketLayer();
    std::vector<char> buffer(256 * 1024);
    while (!stopping_) {
      if (!tolvane::WaitReadable(listener_, std::chrono::milliseconds(100))) continue;
      tolvane::Endpoint client;
      std::error_code error;
      const SocketHandle socket = tolvane::Accept(listener_, client, error);
      if (socket == tolvane::kNoSocket) continue;
      // A request is answered and not counted; anything else is counted from its first byte.
      std::uint64_t total = 0;
      std::string start;
      while (start.size() < 7) {
        const auto got = sockets.Receive(socket, {buffer.data(), 7 - start.size()}, {});
        if (!got.ok() || got.value == 0) break;
        start.append(buffer.data(), got.value);
        if (!std::string_view("REQUEST").starts_with(start)) break;
      }
      if (start == "REQUEST") {
        sockets.Send(socket, std::string_view("READY"));
      } else {
        total = start.size();
      }
      for (;;) {
        const auto got = sockets.Receive(socket, buffer, {});
        if (!got.ok() || got.value == 0) break;
        total += got.value;
      }
      tolvane::CloseSocket(socket);
      std::lock_guard lock(mutex_);
      totals_.push_back(total);
      done_.notify_one();
    }
  }

  SocketHandle listener_ = tolvane::kNoSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::uint64_t> totals_;
};

// ---- images -------------------------------------------------------------------------------------

void FillRandom(std::vector<char>& block, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(block.data() + i, &state, 8);
  }
}

void WriteAt(int fd, const std::vector<char>& block, off_t offset, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n =
        ::pwrite(fd, block.data() + written, size - written, offset + static_cast<off_t>(written));
    if (n <= 0) Die("write");
    written += static_cast<std::size_t>(n);
  }
}

void MakeImage(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(path);
  std::vector<char> block(1 << 20);
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    FillRandom(block, seed);
    WriteAt(fd, block, static_cast<off_t>(at),
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at)));
  }
  ::close(fd);
}

// 4 GiB + 1 byte, mostly a hole: random data at the start, in the middle, up to the 4 GiB mark
// and in the last byte, so that a lost or misplaced chunk changes the hash.
void MakeHugeSparseImage(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) Die(path);
  std::vector<char> block(1 << 20);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (const std::uint64_t at :
       {std::uint64_t{0}, size / 2, (std::uint64_t{1} << 32) - block.size()}) {
    FillRandom(block, seed);
    WriteAt(fd, block, static_cast<off_t>(at), block.size());
  }
  FillRandom(block, seed);
  WriteAt(fd, block, static_cast<off_t>(size - 1), 1);
  ::close(fd);
}

std::string Sha256sum(const std::string& path) {
  ChildProcess child({"sha256sum", path});
  child.Wait(kPatience);
  const std::string line = child.out();
  return line.substr(0, line.find(' '));
}

// ---- the benchmark ------------------------------------------------------------------------------

enum class Sink { kInstrument, kPlain };

struct Sender {
  const char* name;
  const char* column;  // a short name for the table of ratios
  Sink sink;
  std::vector<std::string> (*command)(const std::string& self, std::uint16_t port,
                                      const std::string& image);
  bool protocol = true;  // false: pushes the image as it is, from standard input for nc
};

std::string Self() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> Cli(const std::string&, std::uint16_t port, const std::string& image) {
  return {TOLVANE_CLI_PATH, "--quiet", "--port", std::to_string(port), image, "127.0.0.1"};
}
std::vector<std::string> Loop(const std::string& self, std::uint16_t port,
                              const std::string& image) {
  return {self, "--send-loop", std::to_string(port), image};
}
std::vector<std::string> Sendfile(const std::string& self, std::uint16_t port,
                                  const std::string& image) {
  return {self, "--send-file", std::to_string(port), image};
}
// With its default 8 KiB blocks, socat 1.7 spends ten system calls on each block (six of them
// polls of its own diagnostics socket) and runs at less than half the speed it can. nc moves
// 16 KiB a block; socat gets the same.
std::vector<std::string> Socat(const std::string&, std::uint16_t port, const std::string& image) {
  return {"socat",
          "-u",
          "-b",
          "16384",
          "OPEN:" + image + ",rdonly",
          "TCP:127.0.0.1:" + std::to_string(port)};
}
std::vector<std::string> Nc(const std::string&, std::uint16_t port, const std::string&) {
  return {"nc", "-N", "127.0.0.1", std::to_string(port)};
}

const Sender kSenders[] = {
    {"tolvane-cli", "cli>I", Sink::kInstrument, Cli},
    {"4096 loop", "loop>I", Sink::kInstrument, Loop},
    {"sendfile", "sf>I", Sink::kInstrument, Sendfile},
    {"tolvane-cli", "cli>P", Sink::kPlain, Cli},
    {"4096 loop", "loop>P", Sink::kPlain, Loop},
    {"sendfile", "sf>P", Sink::kPlain, Sendfile},
    {"socat", "socat>P", Sink::kPlain, Socat, false},
    {"nc", "nc>P", Sink::kPlain, Nc, false},
};

struct Timing {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // the sender's own
};

Timing TimeOne(const Sender& sender, const std::string& image, std::uint64_t size,
               Instrument& instrument, PlainSink& sink) {
  const bool into_instrument = sender.sink == Sink::kInstrument;
  const std::uint16_t port = into_instrument ? instrument.port() : sink.port();
  const auto argv = sender.command(Self(), port, image);
  const auto started = Clock::now();
  ChildProcess child(argv, {.input_path = sender.protocol ? "/dev/null" : image});
  // What the plain sink counts: the size text too, from a sender that speaks the protocol.
  const std::uint64_t expected = size + (sender.protocol ? std::to_string(size).size() : 0);
  if (into_instrument) {
    const auto report = instrument.NextReport(kPatience);
    if (!report || report->verdict != "complete" || report->received != std::to_string(size)) {
      std::fprintf(stderr, "transfer: %s: instrument reported: %s\n", sender.name,
                   Describe(report).c_str());
      std::exit(1);
    }
  } else if (const std::uint64_t total = sink.NextTotal(); total != expected) {
    std::fprintf(stderr, "transfer: %s delivered %llu of %llu bytes\n", sender.name,
                 static_cast<unsigned long long>(total), static_cast<unsigned long long>(expected));
    std::exit(1);
  }
  const int status = child.Wait(kPatience);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (status != 0) {
    std::fprintf(stderr, "transfer: %s ended with status %d\n", sender.name, status);
    std::exit(1);
  }
  return {seconds, child.cpu_seconds()};
}

// tolvane-cli's largest resident size, from one untimed run under GNU time, whose own small
// size is all that its child had before exec.
long CliPeakRssKib(const std::string& image, Instrument& instrument) {
  const std::string measured = image + ".rss";
  ChildProcess child({"/usr/bin/time", "-f", "%M", "-o", measured, TOLVANE_CLI_PATH, "--quiet",
                      "--port", instrument.port_text(), image, "127.0.0.1"});
  instrument.NextReport(kPatience);
  child.Wait(kPatience);
  std::ifstream file(measured);
  long kib = -1;
  file >> kib;
  std::filesystem::remove(measured);
  return kib;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct SizeFigures {
  std::map<std::string, std::vector<double>> seconds, cpu_seconds;  // by round
  std::map<std::string, double> median_seconds;
  std::map<std::string, double> median_cpu_seconds;
  long cli_rss_kib = 0;
  long instrument_rss_kib = 0;
};

SizeFigures Measure(const std::string& image, std::uint64_t size, int runs) {
  Instrument instrument;
  RequireListening(instrument);
  PlainSink sink;
  SizeFigures figures;
  auto& times = figures.seconds;
  auto& cpu_times = figures.cpu_seconds;
  for (int round = -1; round < runs; ++round) {  // round -1 warms the page cache and the stacks
    // Every other round goes backwards, so that no sender always runs first after a pause.
    std::vector<const Sender*> order;
    for (const Sender& sender : kSenders) order.push_back(&sender);
    if (round % 2 != 0) std::reverse(order.begin(), order.end());
    for (const Sender* next : order) {
      const Sender& sender = *next;
      const Timing timing = TimeOne(sender, image, size, instrument, sink);
      if (round < 0) continue;
      times[sender.column].push_back(timing.wall_seconds);
      cpu_times[sender.column].push_back(timing.cpu_seconds);
    }
  }
  for (const auto& [name, seconds] : times) figures.median_seconds[name] = Median(seconds);
  for (const auto& [name, seconds] : cpu_times) figures.median_cpu_seconds[name] = Median(seconds);
  figures.cli_rss_kib = CliPeakRssKib(image, instrument);
  figures.instrument_rss_kib = PeakRssKib(instrument);
  instrument.Stop();
  return figures;
}

void PrintFigures(const char* label, std::uint64_t size, int runs, const SizeFigures& figures) {
  std::printf("\n== %s image (%llu bytes), median of %d runs\n", label,
              static_cast<unsigned long long>(size), runs);
  std::printf("%-12s %-19s %9s %6s %6s  throughput / that of:\n", "sender", "into", "median s",
              "GB/s", "CPU s");
  std::printf("%-12s %-19s %9s %6s %6s ", "", "", "", "", "");
  for (const Sender& other : kSenders) std::printf(" %7s", other.column);
  std::printf("\n");
  for (const Sender& sender : kSenders) {
    const double seconds = figures.median_seconds.at(sender.column);
    std::printf("%-12s %-19s %9.3f %6.2f %6.3f ", sender.name,
                sender.sink == Sink::kInstrument ? "tolvane-instrument" : "plain sink", seconds,
                static_cast<double>(size) / seconds / 1e9,
                figures.median_cpu_seconds.at(sender.column));
    for (const Sender& other : kSenders) {
      std::printf(" %6.2fx", figures.median_seconds.at(other.column) / seconds);
    }
    std::printf("\n");
  }
  std::printf("max RSS: tolvane-cli %ld KiB, tolvane-instrument %ld KiB\n", figures.cli_rss_kib,
              figures.instrument_rss_kib);
}

// The median over rounds of `of`'s figure divided by `to`'s in the same round: runs next to each
// other saw the same machine, so this holds better than a ratio of medians when the load drifts.
double PairedRatio(const std::map<std::string, std::vector<double>>& figures, const char* of,
                   const char* to) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < figures.at(of).size(); ++round) {
    ratios.push_back(figures.at(of)[round] / figures.at(to)[round]);
  }
  return Median(ratios);
}

void PrintGoals(const SizeFigures& small, const SizeFigures& large) {
  std::printf("\n== goals (medians of the ratios within each round)\n");
  for (const auto* figures : {&small, &large}) {
    const auto& wall = figures->seconds;
    const auto& cpu = figures->cpu_seconds;
    std::printf("%s\n", figures == &small ? "64 MiB" : "1 GiB");
    std::printf(
        "  tolvane-cli / 4096 loop, throughput: %.3fx into the instrument, %.3fx into the "
        "plain sink (goal >= 0.95)\n",
        PairedRatio(wall, "loop>I", "cli>I"), PairedRatio(wall, "loop>P", "cli>P"));
    std::printf(
        "  tolvane-cli / 4096 loop, CPU time: %.3fx into the instrument, %.3fx into the "
        "plain sink (1 or less: no dearer per byte)\n",
        PairedRatio(cpu, "cli>I", "loop>I"), PairedRatio(cpu, "cli>P", "loop>P"));
    std::printf(
        "  tolvane-cli / socat and nc (16 KiB blocks), throughput into the plain sink: %.2fx, "
        "%.2fx (no goal: larger blocks may beat 4096-byte sends)\n",
        PairedRatio(wall, "socat>P", "cli>P"), PairedRatio(wall, "nc>P", "cli>P"));
    std::printf(
        "  sendfile / tolvane-cli, throughput into the instrument: %.2fx (above 1: the "
        "instrument takes more than tolvane-cli gives)\n",
        PairedRatio(wall, "cli>I", "sf>I"));
  }
  std::printf(
      "max RSS 1 GiB - 64 MiB: tolvane-cli %+ld KiB, tolvane-instrument %+ld KiB "
      "(goal: within 1024)\n",
      large.cli_rss_kib - small.cli_rss_kib, large.instrument_rss_kib - small.instrument_rss_kib);
}

bool CheckHuge(const std::string& dir) {
  const std::uint64_t size = (std::uint64_t{1} << 32) + 1;
  const std::string image = dir + "/image-4GiB+1.bin";
  MakeHugeSparseImage(image, size);
  std::printf("\n== 4 GiB + 1 byte image end to end\n");
  std::fflush(stdout);
  const std::string expected = Sha256sum(image);
  Instrument instrument;
  RequireListening(instrument);
  const auto started = Clock::now();
  ChildProcess cli(
      {TOLVANE_CLI_PATH, "--quiet", "--port", instrument.port_text(), image, "127.0.0.1"});
  const auto report = instrument.NextReport(kPatience);
  const int status = cli.Wait(kPatience);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long instrument_rss = PeakRssKib(instrument);
  instrument.Stop();
  std::filesystem::remove(image);
  const bool right = status == 0 && report && report->announced == "4294967297" &&
                     report->received == "4294967297" && report->sha256 == expected &&
                     report->verdict == "complete";
  std::printf(
      "instrument: %s\nsha256sum:  %s\n%s in %.2f s (%.2f GB/s); max RSS tolvane-instrument %ld "
      "KiB\n",
      Describe(report).c_str(), expected.c_str(), right ? "RIGHT size text and SHA-256" : "WRONG",
      seconds, static_cast<double>(size) / seconds / 1e9, instrument_rss);
  return right;
}

int Benchmark(int argc, char** argv) {
  int runs = 5;
  std::string dir = std::filesystem::temp_directory_path().string();
  bool huge = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--skip-huge") {
      huge = false;
    } else {
      std::fprintf(stderr, "usage: transfer [--runs N] [--dir DIR] [--skip-huge]\n");
      return 64;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string work = dir + "/tolvane-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);

  const std::uint64_t small_size = 64ull << 20, large_size = 1ull << 30;
  const std::string small = work + "/image-64MiB.bin", large = work + "/image-1GiB.bin";
  MakeImage(small, small_size, 1);
  MakeImage(large, large_size, 2);

  const SizeFigures small_figures = Measure(small, small_size, runs);
  PrintFigures("64 MiB", small_size, runs, small_figures);
  std::fflush(stdout);
  const SizeFigures large_figures = Measure(large, large_size, runs);
  PrintFigures("1 GiB", large_size, runs, large_figures);
  PrintGoals(small_figures, large_figures);
  std::fflush(stdout);
  std::filesystem::remove(small);
  std::filesystem::remove(large);

  const bool huge_right = !huge || CheckHuge(work);
  std::filesystem::remove_all(work);
  return huge_right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts itself as the simple senders.
  if (argc == 4) {
    const std::string_view mode = argv[1];
    std::uint16_t port = 0;
    std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), port);
    if (mode == "--send-loop") return SendLoop(port, argv[3]);
    if (mode == "--send-file") return SendFile(port, argv[3]);
  }
  return Benchmark(argc, argv);
}
