// Commit::decode, then Group::process of what decodes by a loaded group (input:
// u16 length, saved group, commit bytes). A refused commit leaves the group as it
// was; an accepted one advances its epoch by one.
//
// Keeps nothing between inputs. The group is loaded from the input each time.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mls_fuzz.h"

using namespace wxr::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split(data, size);
  const wxr::ByteView commit_bytes = parts ? parts->rest : wxr::ByteView(data, size);
  auto c = Commit::decode(commit_bytes);
  if (!c) return 0;
  const wxr::Bytes again = c->encode();
  if (!std::equal(again.begin(), again.end(), commit_bytes.begin(), commit_bytes.end())) {
    __builtin_trap();
  }
  if (!parts) return 0;
  auto g = Group::load(parts->saved);
  if (!g) return 0;
  const wxr::SecretBytes before = g->save();
  const std::uint64_t epoch = g->epoch();
  if (g->process(*c)) {
    if (g->epoch() != epoch + 1) __builtin_trap();
  } else {
    const wxr::SecretBytes after = g->save();
    if (!std::equal(before.view().begin(), before.view().end(), after.view().begin(),
                    after.view().end())) {
      __builtin_trap();
    }
  }
  return 0;
}
