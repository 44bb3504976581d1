// An image beyond 4 GiB end to end: tolvane-cli sends a sparse 4 GiB + 1 byte image into
// tolvane-instrument on loopback, and the size text and SHA-256 that arrive must be the file's,
// as sha256sum says. Too slow for the tests; run by hand.
//
//   huge_image [--dir DIR]       exit status 0 when everything arrived right
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/images.h"
#include "tests/support/tool_processes.h"

int main(int argc, char** argv) {
  using tolvane::testing::ChildProcess;
  std::string dir = std::filesystem::temp_directory_path().string();
  if (argc == 3 && std::string_view(argv[1]) == "--dir") {
    dir = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: huge_image [--dir DIR]\n");
    return 64;
  }
  constexpr auto kPatience = std::chrono::minutes(30);
  const std::uint64_t size = (std::uint64_t{1} << 32) + 1;
  const std::string image = dir + "/tolvane-huge-" + std::to_string(::getpid()) + ".bin";
  tolvane::bench::MakeSparseImage(image, size);

  ChildProcess sum({"sha256sum", image});
  sum.Wait(kPatience);
  const std::string expected = sum.out().substr(0, 64);

  tolvane::testing::Instrument instrument;
  if (!instrument.listening()) {
    std::fprintf(stderr, "huge_image: tolvane-instrument did not start\n");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  ChildProcess cli(
      {TOLVANE_CLI_PATH, "--quiet", "--port", instrument.port_text(), image, "127.0.0.1"});
  const auto report = instrument.NextReport(kPatience);
  const int status = cli.Wait(kPatience);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  instrument.Stop();
  std::filesystem::remove(image);

  const bool right = status == 0 && report && report->announced == std::to_string(size) &&
                     report->received == std::to_string(size) && report->sha256 == expected &&
                     report->verdict == "complete";
  std::printf("instrument: %s\nsha256sum:  %s\n%s in %.1f s\n",
              report ? ("announced " + report->announced + " received " + report->received +
                        " sha256 " + report->sha256 + " " + report->verdict)
                           .c_str()
                     : "nothing",
              expected.c_str(), right ? "RIGHT size text and SHA-256" : "WRONG", seconds);
  return right ? 0 : 1;
}
