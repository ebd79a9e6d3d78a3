// The message-stream framer on arbitrary streams cut where the input chooses: the
// frames it returns, framed again and followed by its buffered tail, are exactly
// the bytes fed so far, and the tail never outgrows one frame.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "messaging/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const ByteView stream(data + 1, size - 1);
  Framer f;
  std::size_t framed_len = 0;
  std::size_t fed = 0;
  std::size_t chunk = step;
  for (std::size_t i = 0; i < stream.size(); i += chunk, chunk = chunk * 5 % 523 + 1) {
    const ByteView piece = stream.subspan(i, std::min(chunk, stream.size() - i));
    fed += piece.size();
    auto frames = f.push(piece);
    if (!frames) {
      if (frames.error() != WireError::Invalid || !f.failed() || f.buffered() != 0) std::abort();
      return 0;
    }
    for (const Bytes& fr : *frames) {
      auto again = Framer::frame(fr);
      if (!again) std::abort();
      if (!std::equal(again->begin(), again->end(), stream.begin() + framed_len)) std::abort();
      framed_len += again->size();
    }
    if (framed_len + f.buffered() != fed) std::abort();
    if (f.buffered() > Framer::kMaxFrame + 3) std::abort();
  }
  return 0;
}
