// Edge control messages and sealed key blobs from arbitrary bytes. A frame that
// decodes must encode to a frame that decodes to the same encoding. The input is
// also opened as a sealed blob under a fixed link key, and sealed as a key list
// under that key so that the reader past the tag is reached: what opens must seal
// and open again to the same keys.
//
// Keeps nothing between inputs but the fixed link key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "calls/edgewire.h"
#include "calls/util.h"
#include "keys/crypto.h"

namespace {

using namespace wxr::calls;

const wxr::Secret<32>& link() {
  static const wxr::Secret<32> key = [] {
    wxr::ByteArray<32> k;
    k.fill(0x5A);
    return wxr::Secret<32>(k);
  }();
  return key;
}

void check_frame(wxr::ByteView in) {
  const auto m = edgewire::Msg::decode(in, 65536);
  if (!m) return;
  const wxr::Bytes once = m->encode();
  const auto again = edgewire::Msg::decode(once, once.size());
  if (!again || again->body.index() != m->body.index() || again->encode() != once) {
    __builtin_trap();
  }
}

void check_keys(const std::optional<edgewire::EpochKeys>& keys) {
  if (!keys) return;
  const auto back = edgewire::open_keys(link(), edgewire::seal_keys(link(), *keys));
  if (!back || !edgewire::same_keys(*back, *keys)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wxr::ByteView in(data, size);
  check_frame(in);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_keys(edgewire::open_keys(link(), text));

  const wxr::ByteArray<24> nonce{};
  wxr::Bytes sealed(nonce.begin(), nonce.end());
  const auto ct = wxr::crypto::xchacha_seal(link(), nonce, wxr::as_bytes(edgewire::kKeysAd), in);
  sealed.insert(sealed.end(), ct.begin(), ct.end());
  check_keys(edgewire::open_keys(link(), util::b64(sealed)));
  return 0;
}
