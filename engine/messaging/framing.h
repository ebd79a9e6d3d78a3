#pragma once
// Framing of a connection's message stream: each frame is a 4-byte big-endian
// length and that many bytes (one encoded envelope).
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/wire.h"

namespace wxr {

// One per stream; holds the incomplete tail of what has arrived.
class Framer {
 public:
  static constexpr std::size_t kMaxFrame = 1048576;

  // The length and the bytes. Invalid for more than kMaxFrame bytes, which the
  // peer would refuse and abandon the stream over.
  [[nodiscard]] static wire::Result<Bytes> frame(ByteView bytes);

  // Appends the bytes and returns every frame now complete, in order (a length of
  // 0 is an empty frame). A length above kMaxFrame is Invalid and ends the
  // framer: the buffer is released and every later push fails the same way, so a
  // caller that keeps feeding a dead stream cannot grow it.
  [[nodiscard]] wire::Result<std::vector<Bytes>> push(ByteView bytes);

  [[nodiscard]] std::size_t buffered() const { return buf_.size(); }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  Bytes buf_;
  bool failed_ = false;
};

}  // namespace wxr
