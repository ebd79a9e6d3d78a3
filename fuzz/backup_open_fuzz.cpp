// Sealed backup blobs. An input with an even first byte is opened as a blob under
// both secret kinds. An odd one is content: sealed, opened back, and then the
// blob with one byte changed must be refused (every byte is authenticated).
//
// Keeps nothing between inputs. Sealing draws a fresh nonce, which no check depends on.
#include <cstddef>
#include <cstdint>

#include "messaging/backup.h"

namespace {

wxr::BackupSecret secret(wxr::BackupSecret::Kind kind) {
  return {kind, wxr::Secret<32>(wxr::ByteArray<32>{1, 2, 3})};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    for (auto kind : {BackupSecret::Kind::Recovery, BackupSecret::Kind::Transfer}) {
      (void)backup::open(in, secret(kind));
    }
    return 0;
  }
  const auto s = secret(data[0] & 2 ? BackupSecret::Kind::Transfer : BackupSecret::Kind::Recovery);
  auto blob = backup::seal(in, s);
  if (!blob) __builtin_trap();
  auto opened = backup::open(*blob, s);
  if (!opened || !std::equal(in.begin(), in.end(), opened->view().begin(), opened->view().end())) {
    __builtin_trap();
  }
  std::size_t at = 0;
  for (std::uint8_t b : in) at = at * 31 + b;
  (*blob)[at % blob->size()] ^= static_cast<std::uint8_t>(1u << (data[0] >> 5));
  if (backup::open(*blob, s)) __builtin_trap();
  return 0;
}
