// A download driven by a script of operations taken from the input: sources come
// and go, availability, leaf lists and chunks (genuine, altered or invented) arrive
// in any order. Nothing crashes, the bookkeeping stays consistent, and nothing but
// the file's true bytes is ever written.
//
// Between inputs it keeps only the shared file, its leaves and its chunks with their
// proofs, all built before the first input and only read; the download and its sink
// are made per input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "messaging/download.h"

namespace {

using namespace wxr;
using namespace wxr::files;

constexpr std::uint64_t kSize = 3 * kChunkSize + 10;

Bytes plain_file() {
  Bytes b(kSize);
  for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(j * 7 + 1);
  return b;
}

Bytes true_chunk(std::uint64_t i) {
  static const Bytes file = plain_file();
  const auto at = file.begin() + static_cast<std::ptrdiff_t>(i * kChunkSize);
  return Bytes(at, at + static_cast<std::ptrdiff_t>(chunk_len(kSize, i)));
}

class Source final : public ChunkSource {
 public:
  [[nodiscard]] std::uint64_t len() const override { return kSize; }
  FileResult<Bytes> read_chunk(std::uint64_t i) override { return true_chunk(i); }
};

// The shared file and what a genuine source sends for each of its chunks: sealing a
// chunk and building its proof cost more than the rest of an input.
struct Fixture {
  Shared shared;
  std::vector<Bytes> plain;
  std::vector<Shared::ChunkWithProof> chunks;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out{std::move(*Shared::new_with(std::make_unique<Source>(), FileKey(ByteArray<32>{3}))),
                {},
                {}};
    for (std::uint64_t i = 0; i < chunk_count(kSize); ++i) {
      out.plain.push_back(true_chunk(i));
      out.chunks.push_back(std::move(*out.shared.chunk_with_proof(i)));
    }
    return out;
  }();
  return f;
}

// Traps on any write that is not the true chunk.
class CheckingSink final : public ChunkSink {
 public:
  FileResult<void> write_chunk(std::uint64_t i, ByteView bytes) override {
    const auto& plain = fixture().plain;
    if (i >= plain.size() || !std::equal(bytes.begin(), bytes.end(), plain[i].begin(),
                                         plain[i].end())) {
      __builtin_trap();
    }
    if (fail_next) {
      fail_next = false;
      return std::unexpected(FileError::Io);
    }
    return {};
  }
  bool fail_next = false;
};

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  ByteView take(std::size_t k) {
    k = std::min(k, n);
    ByteView v(p, k);
    p += k;
    n -= k;
    return v;
  }
};

void check(const Download& d) {
  std::uint64_t bits = 0;
  for (std::uint8_t b : d.bitfield()) bits += static_cast<std::uint64_t>(__builtin_popcount(b));
  if (bits != d.have_count() || d.have_count() > d.chunks()) __builtin_trap();
  for (const auto& [i, req] : d.inflight()) {
    if (i >= d.chunks() || d.has(i)) __builtin_trap();
    bool found = false;
    for (const auto& s : d.sources()) found = found || (s.id == req.first && s.inflight > 0);
    if (!found) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  Input in{data, size};
  auto sink = std::make_unique<CheckingSink>();
  CheckingSink* sink_view = sink.get();
  Download d = Download::resume(f.shared.manifest().clone(), std::move(sink), in.take(in.u8() % 3));
  std::uint64_t now = 0;
  while (in.n > 0) {
    const std::uint8_t op = in.u8();
    const std::uint32_t src = in.u8() % 4;
    switch (op % 8) {
      case 0:
        d.add_source(src);
        break;
      case 1:
        d.remove_source(src);
        break;
      case 2: {
        const std::uint8_t len = in.u8() % 3;
        if (len == 2)
          d.set_avail(src, std::nullopt);
        else
          d.set_avail(src, in.take(len));
        break;
      }
      case 3:
        now += in.u8() * 100'000ull;
        (void)d.next_requests(now);
        break;
      case 4:
        now += in.u8() * 100'000ull;
        d.on_timeout(now);
        break;
      case 5: {
        std::vector<Hash> leaves = f.shared.leaves();
        if (in.u8() % 2 != 0) leaves.back()[0] ^= 1;
        d.set_leaves(std::move(leaves));
        break;
      }
      case 6: {  // a genuine chunk, perhaps altered, with its proof perhaps altered
        const std::uint64_t i = in.u8() % (d.chunks() + 1);
        Shared::ChunkWithProof c = f.chunks[i < d.chunks() ? i : 0];
        const std::uint8_t how = in.u8();
        if ((how & 1) != 0 && !c.bytes.empty()) c.bytes[how % c.bytes.size()] ^= 0x10;
        if ((how & 2) != 0 && !c.proof.empty()) c.proof.pop_back();
        if ((how & 4) != 0) c.bytes.push_back(0);
        sink_view->fail_next = (how & 8) != 0;
        d.on_chunk(now, src, i, c.bytes, c.proof);
        sink_view->fail_next = false;
        break;
      }
      case 7: {  // invented bytes and proof
        const std::uint64_t i = in.u8();
        const ByteView bytes = in.take(in.u8());
        std::vector<Hash> proof(in.u8() % 3);
        d.on_chunk(now, src, i, bytes, proof);
        break;
      }
    }
    check(d);
  }
  return 0;
}
