// The swarm frame decoder, the piece assembler and the front-end chunk joiner on
// arbitrary bytes. A frame that decodes must encode back to the same bytes. The
// input is then read as a run of pieces and of chunks: whatever the assembler gives
// must be whole and within its bounds, and a segment cut by pieces() from the input
// must come back whole whatever order its pieces arrive in.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>

#include "calls/swarmwire.h"

namespace {

using namespace wxr::calls::swarmwire;
using wxr::Bytes;
using wxr::ByteView;

class Input {
 public:
  explicit Input(ByteView in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  std::uint8_t u8() { return empty() ? 0 : in_[pos_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  ByteView take(std::size_t n) {
    n = std::min(n, in_.size() - std::min(pos_, in_.size()));
    const ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

void check_decode(ByteView in) {
  const auto f = Frame::decode(in);
  if (!f) return;
  const Bytes again = f->encode();
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
}

// Pieces of a few small segments, with their shapes chosen by the input.
void check_assembler(ByteView bytes) {
  Input in(bytes);
  Assembler a(8, 50);
  std::uint64_t now = 0;
  std::map<std::uint32_t, std::size_t> per_peer;
  while (!in.empty()) {
    Piece p;
    const std::uint32_t peer = in.u8() % 4;
    now += in.u8();
    p.seq = in.u8() % 12;
    p.layer = in.u8() % 4;
    const std::uint8_t shape = in.u8();
    p.total = shape & 0x80 ? in.u16() % (3 * kPieceData) : in.u16();
    p.count = static_cast<std::uint16_t>(1 + (shape & 3));
    p.index = static_cast<std::uint16_t>((shape >> 2 & 3) % p.count);
    p.hash.fill(static_cast<std::uint8_t>(shape >> 4 & 1));
    const std::size_t len = shape & 0x40 ? in.u16() % kPieceData : kPieceData;
    const std::size_t start = std::size_t{p.index} * kPieceData;
    const std::size_t exact =
        start >= p.total ? 0 : std::min<std::size_t>(kPieceData, p.total - start);
    p.data.assign(shape & 0x20 ? len : exact, static_cast<std::uint8_t>(p.seq));
    const auto done = a.push(peer, now, p);
    if (done && (done->data.size() != p.total || done->peer != peer || done->seq != p.seq)) {
      __builtin_trap();
    }
    if (a.partials() > 8) __builtin_trap();
    if (in.u8() & 1) a.expire(now);
  }
}

void check_reorder(ByteView bytes) {
  if (bytes.size() > 4 * kPieceData) bytes = bytes.first(4 * kPieceData);
  wxr::ByteArray<32> hash{};
  wxr::ByteArray<64> sig{};
  auto frames = pieces(9, 1, hash, sig, bytes);
  // Reverse, then rotate by the first byte: every order the input can name.
  std::reverse(frames.begin(), frames.end());
  std::rotate(frames.begin(), frames.begin() + (bytes.empty() ? 0 : bytes[0] % frames.size()),
              frames.end());
  Assembler a;
  std::optional<Segment> done;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto f = Frame::decode(frames[i]);
    if (!f || done) __builtin_trap();
    done = a.push(3, 0, std::get<Piece>(f->body));
  }
  if (!done || !std::equal(done->data.begin(), done->data.end(), bytes.begin(), bytes.end())) {
    __builtin_trap();
  }
}

void check_joiner(ByteView bytes) {
  Input in(bytes);
  ChunkJoiner j;
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    const std::uint32_t seq = op & 0x80 ? 0xFFFFFFF0u + (op & 0x0F) : op & 0x3F;
    const std::size_t len = op & 0x40 ? kMaxSegment / 2 + in.u8() : in.u8();
    static const Bytes big(kMaxSegment / 2 + 256, 0x5A);
    const auto whole = j.push(seq, in.u8() % 4, in.u8() & 1, ByteView(big).first(len));
    if (whole && whole->size() > kMaxSegment) __builtin_trap();
    if (j.buffers() > ChunkJoiner::kMaxBuffers) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  check_decode(in);
  check_assembler(in);
  check_reorder(in);
  check_joiner(in);
  return 0;
}
