// The TCP plane's length-prefix splitter on arbitrary byte streams, cut at places the
// input chooses: the frames it emits, re-framed and followed by what it still holds,
// must give back the stream exactly.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk sizes the stream is fed in.
  const std::size_t step = 1 + data[0] % 97;
  const wxr::ByteView stream(data + 1, size - 1);
  wxr::tcp::FrameSplitter split;
  wxr::Bytes rebuilt;
  std::size_t chunk = step;
  for (std::size_t i = 0; i < stream.size(); i += chunk, chunk = chunk * 7 % 1031 + 1) {
    split.feed(stream.subspan(i, std::min(chunk, stream.size() - i)), [&](wxr::ByteView p) {
      if (p.size() > wxr::tcp::kMaxFramed) std::abort();
      const auto f = wxr::tcp::frame(p);
      rebuilt.insert(rebuilt.end(), f.begin(), f.end());
    });
  }
  if (split.buffered().size() > wxr::tcp::kMaxFramed + 1) std::abort();
  rebuilt.insert(rebuilt.end(), split.buffered().begin(), split.buffered().end());
  if (!std::equal(rebuilt.begin(), rebuilt.end(), stream.begin(), stream.end())) std::abort();
  return 0;
}
