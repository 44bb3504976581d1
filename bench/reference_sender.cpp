// The least a sender of the upgrade protocol must do, for tolvane-cli to be measured against:
// REQUEST, READY, the size text, then read 4096 bytes and send them, until the image ends.
//
//   reference_sender [ADDRESS:]PORT IMAGE [--hash | --large-blocks]
//
// To 127.0.0.1 unless a loopback ADDRESS is given, so that many can run at once into a sink of many
// addresses.
// With --hash it also takes the image's SHA-256 as tolvane-cli reports it, inline: one digest
// update per chunk, on the sending thread. It prints the hash then. With --large-blocks it reads
// the image in blocks as the engine does (kImageBlockSize) and sends each as its 4096-byte chunks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "digest/sha256_digest.h"
#include "engine/socket_layer.h"
#include "engine/socket_listening.h"
#include "engine/upgrade_worker.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/raw_client.h"

namespace {

using tolvane::PlatformSocketLayer;
using tolvane::SocketHandle;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "reference_sender: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void SendAll(SocketHandle socket, std::string_view bytes) {
  if (tolvane::SendAll(PlatformSocketLayer(), socket, bytes) != tolvane::SocketError::kNone) {
    Die("send");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::uint32_t address = tolvane::testing::kLoopback;
  const std::string_view mode = argc == 4 ? argv[3] : "";
  std::string_view where = argc > 1 ? argv[1] : "";
  if (const auto colon = where.rfind(':'); colon != std::string_view::npos) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, std::string(where.substr(0, colon)).c_str(), &parsed) != 1) argc = 0;
    address = ntohl(parsed.s_addr);
    where.remove_prefix(colon + 1);
  }
  if (argc < 3 || argc > 4 ||
      std::from_chars(where.data(), where.data() + where.size(), port).ec != std::errc{} ||
      (argc == 4 && mode != "--hash" && mode != "--large-blocks")) {
    std::fprintf(stderr,
                 "usage: reference_sender [ADDRESS:]PORT IMAGE [--hash | --large-blocks]\n");
    return 64;
  }
  std::optional<tolvane::Sha256Digest> digest;
  if (mode == "--hash") digest.emplace();
  const std::size_t block_size = mode == "--large-blocks" ? tolvane::kImageBlockSize : 4096;

  const int file = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (file < 0 || ::fstat(file, &status) != 0) Die(argv[2]);
  tolvane::SocketError error;
  const SocketHandle socket = tolvane::testing::ConnectTo({address, port}, error);
  if (socket == tolvane::kNoSocket) Die("connect");

  SendAll(socket, "REQUEST");
  char reply[100] = {};
  const auto received = PlatformSocketLayer().Receive(socket, {reply, sizeof reply - 1}, {});
  if (!received.ok() || std::string_view(reply) != "READY") Die("no READY");
  SendAll(socket, std::to_string(status.st_size));

  const auto block = std::make_unique_for_overwrite<char[]>(block_size);
  for (;;) {
    const ssize_t got = ::read(file, block.get(), block_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Die("read");
    if (got == 0) break;
    const std::string_view bytes(block.get(), static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < bytes.size(); at += 4096) SendAll(socket, bytes.substr(at, 4096));
    if (digest) digest->Update(bytes);
  }
  tolvane::CloseSocket(socket);
  ::close(file);
  if (digest) std::printf("%s\n", digest->Finish().c_str());
  return 0;
}
