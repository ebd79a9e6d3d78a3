// The client's file records ("hold/", "dlmeta/", "share/"): never crash, never
// allocate from an unchecked count, and what decodes encodes to a record that
// decodes to the same thing.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "client/client_files.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const ByteView in(data, size);
  if (auto h = client::decode_hold(in)) {
    const std::uint64_t chunks = h->manifest.chunks();
    if (h->leaves.size() > chunks || h->count > chunks) __builtin_trap();
    if (h->bitfield.size() != (chunks + 7) / 8) __builtin_trap();
    auto again = client::decode_hold(client::encode_hold(*h));
    if (!again || again->bitfield != h->bitfield || again->leaves != h->leaves ||
        again->count != h->count || again->expiry != h->expiry ||
        !(again->manifest == h->manifest)) {
      __builtin_trap();
    }
  }
  if (auto m = client::decode_dlmeta(in)) {
    if (m->peers.size() > 255 || !store::is_utf8(as_bytes(m->path))) __builtin_trap();
    // Replacement characters can take a path past the record's limit.
    if (m->path.size() > client::kMaxDestPath) return 0;
    auto again = client::decode_dlmeta(client::encode_dlmeta(m->manifest, m->path, m->peers));
    if (!again || again->path != m->path ||
        again->peers.size() != std::min<std::size_t>(m->peers.size(), client::kMaxRecordedPeers)) {
      __builtin_trap();
    }
  }
  const client::ShareRecord s = client::decode_share(in);
  if (s.path.size() > size) __builtin_trap();
  return 0;
}
