// Value records of the file store: the plaintext decoder must agree with the
// encoder, opening must refuse what was not sealed, and sealing then opening any
// key and value must give them back.
//
// Between inputs it keeps only the fixed record key, built before the first input and
// only read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/store.h"

namespace {

const wxr::crypto::AeadKey& key() {
  static const wxr::crypto::AeadKey k(false, wxr::Secret<32>(wxr::ByteArray<32>{7}));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const ByteView in(data, size);
  for (bool with_generation : {true, false}) {
    if (auto rec = store::parse_record(in, with_generation)) {
      if (!store::is_utf8(as_bytes(rec->key))) __builtin_trap();
      Bytes again = store::record_plaintext(rec->generation, rec->key, rec->value);
      if (!with_generation) again.erase(again.begin(), again.begin() + 8);
      if (again != Bytes(in.begin(), in.end())) __builtin_trap();
    }
  }
  if (store::open_record(key(), in)) __builtin_trap();  // nothing here was sealed by us

  if (size < 1) return 0;
  const std::size_t key_len = std::min<std::size_t>(data[0], size - 1);
  const std::string text = store::utf8_lossy(in.subspan(1, key_len));
  const ByteView value = in.subspan(1 + key_len);
  const Bytes sealed = store::seal_record(key(), size, text, value);
  auto rec = store::open_record(key(), sealed);
  if (!rec || rec->key != text || rec->generation != size ||
      rec->value != Bytes(value.begin(), value.end())) {
    __builtin_trap();
  }
  return 0;
}
