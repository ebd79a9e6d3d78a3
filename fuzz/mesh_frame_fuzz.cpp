// A link's byte stream cut by the splitter in chunks whose sizes come from the input.
// Every frame it gives must encode and decode back to itself, cutting the same
// stream in one piece must give the same frames, and it never holds a whole frame.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mesh/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] * 37u;  // chunk size
  const ByteView stream(data + 1, size - 1);

  mesh::Splitter chunked;
  std::vector<mesh::Frame> got;
  bool corrupt = false;
  for (std::size_t at = 0; at < stream.size() && !corrupt; at += step) {
    auto out = chunked.feed(stream.subspan(at, std::min(step, stream.size() - at)));
    if (!out) {
      corrupt = true;
      break;
    }
    if (chunked.buffered() >= 4 + mesh::Frame::kMaxLength) __builtin_trap();
    for (auto& f : *out) got.push_back(std::move(f));
  }
  for (const auto& f : got) {
    const Bytes enc = mesh::Frame::encode(f);
    if (enc.size() != mesh::Frame::encoded_size(f)) __builtin_trap();
    auto back = mesh::Frame::decode(ByteView(enc).subspan(4));
    if (!back || !(*back == f)) __builtin_trap();
  }
  mesh::Splitter whole;
  auto all = whole.feed(stream);
  if (!corrupt && (!all || *all != got)) __builtin_trap();
  if (all && corrupt) __builtin_trap();
  return 0;
}
