// Nearby file drops between two engines linked in offline mode: one 32 KiB chunk
// per iteration taken by "event.drop.chunk", sent by "offline.drop.send", arriving
// as "mesh.drop" at the other engine and written by "event.drop.recv"; next to bare
// ChaCha20-Poly1305 on 32 KiB and a sequential 32 KiB file write in the same run.
// The engines run in a network namespace of the process's own, since offline mode
// broadcasts beacons (needs root; skipped otherwise).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "api/testing/engine_peers.h"
#include "base/hex.h"
#include "keys/crypto.h"
#include "own_netns.h"

namespace wxr {
namespace {

using namespace std::chrono_literals;
using api::Json;
using api::testing::Peer;

constexpr std::uint32_t kChunk = 32'768;
constexpr std::uint32_t kChunks = 64;  // 2 MiB per drop

struct DropPair {
  Peer a, b;
  std::string src, dest;
  std::uint64_t link = 0;
  std::string id;
  std::uint32_t next = 0;
  std::string error;

  DropPair() {
    if (auto e = a.start(); !e.empty()) error = e;
    if (auto e = b.start(); error.empty() && !e.empty()) error = e;
    if (!error.empty()) return;
    a.ask("offline.start");
    const Json sb = b.ask("offline.start");
    const Json l = a.ask("offline.connect", {{"addr", "127.0.0.1:" + sb["meshPort"].dump()}});
    if (!l.contains("link")) {
      error = "no link: " + l.dump();
      return;
    }
    link = l["link"].get<std::uint64_t>();
    src = a.dir.sub("src.bin");
    dest = b.dir.sub("dest.bin");
    std::ofstream(src, std::ios::binary) << std::string(kChunk * kChunks, 'x');
  }

  Json carry(Peer& from, Peer& to, const Json& hex, std::uint64_t on) {
    (void)from.ask("offline.drop.send", {{"hex", hex}, {"link", on}});
    return to.log->wait([](const Json& e) { return e["type"] == "mesh.drop"; }, 30s);
  }

  // Offers and accepts a fresh drop over the link.
  bool offer() {
    const Json o = a.ask("event.drop.offer", {{"path", src}, {"fileName", "f.bin"}});
    const Json in = carry(a, b, o["offer"], link);
    if (in.is_null()) return false;
    (void)b.ask("event.drop.incoming", {{"offer", in["hex"]}, {"link", in["linkKey"]}});
    const Json acc = b.ask("event.drop.accept", {{"id", o["id"]}});
    const Json back = carry(b, a, acc["accept"], in["link"].get<std::uint64_t>());
    if (back.is_null()) return false;
    (void)a.ask("event.drop.accepted", {{"id", o["id"]}, {"accept", back["hex"]}});
    id = o["id"];
    next = 0;
    return true;
  }

  // One chunk from the file at a into the file at b; false when it did not arrive.
  // The last chunk is never sent, so the drop stays open for the whole run (a new
  // offer on the link every few hundred chunks would soon count as spam).
  bool chunk() {
    const std::uint32_t i = next++ % (kChunks - 1);
    const Json c = a.ask("event.drop.chunk", {{"id", id}, {"i", i}});
    const Json frame = carry(a, b, c["data"], link);
    if (frame.is_null()) return false;
    const Json r = b.ask("event.drop.recv", {{"id", id}, {"dest", dest}, {"data", frame["hex"]}});
    return r.contains("bytes");
  }
};

void BM_DropChunkBetweenEngines(benchmark::State& st) {
  if (const std::string& why = bench::own_netns(); !why.empty()) {
    st.SkipWithError(why.c_str());
    return;
  }
  DropPair p;
  if (!p.error.empty() || !p.offer()) {
    st.SkipWithError(("set-up: " + p.error).c_str());
    return;
  }
  for (auto _ : st) {
    if (!p.chunk()) {
      st.SkipWithError("a chunk did not arrive");
      return;
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * kChunk);
}
BENCHMARK(BM_DropChunkBetweenEngines)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareChaCha20Poly1305On32K(benchmark::State& st) {
  ByteArray<32> k{};
  k.fill(7);
  const crypto::AeadKey key(false, Secret<32>(k));
  const Bytes pt(kChunk, 0x42);
  const Bytes ad(16, 1);
  Bytes out;
  out.reserve(kChunk + 16);
  std::uint64_t counter = 0;
  for (auto _ : st) {
    out.clear();
    key.seal_append(counter++, ad, pt, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * kChunk);
}
BENCHMARK(BM_BareChaCha20Poly1305On32K);

// 32 KiB at a time through one file, from its start again every 8 MiB.
void BM_SequentialFileWrite32K(benchmark::State& st) {
  char path[] = "/tmp/wxr-drop-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    st.SkipWithError("no temporary file");
    return;
  }
  ::unlink(path);
  const Bytes chunk(kChunk, 0x42);
  std::uint32_t i = 0;
  for (auto _ : st) {
    const off_t at = static_cast<off_t>(i++ % kChunks) * kChunk;
    if (::pwrite(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size())) {
      st.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * kChunk);
}
BENCHMARK(BM_SequentialFileWrite32K);

}  // namespace
}  // namespace wxr
