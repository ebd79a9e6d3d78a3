// Per-packet cost of meeting media on one core: MeetMedia::originate and
// MeetMedia::on_datagram, unsigned and signed (with cards on the receiving side),
// fanned out to 1, 4 and 16 peers, each posted job run at once against a client
// that only counts. "hotNsPerPacket" is the object's own processing-time counter.
// Beside them: a front-end packet from its socket to the posted job, next to a raw
// loopback sendto/recvfrom of the same packet, and the media proxy's fragments and
// reassembly of a 4,400-byte message.
#include <benchmark/benchmark.h>

#include "calls/media.h"
#include "calls/meetmedia.h"
#include "calls/testing/media_fakes.h"

namespace {

using namespace wxr;
using namespace wxr::calls;
using namespace wxr::calls::meetmedia;

constexpr std::size_t kPayload = 1000;  // a video packet that also fits signed

struct CountingClient final : MediaClient {
  bool meet_media_send(const PeerId&, ByteView d) override {
    bytes += d.size();
    return true;
  }
  bool media_send(const PeerId&, ByteView d) override { return meet_media_send({}, d); }
  std::uint64_t bytes = 0;
};

// Runs every job as it is posted, on the posting thread.
struct InlinePoster final : MediaPoster {
  bool post(MediaJob job) const override {
    job(client, 0);
    return true;
  }
  mutable CountingClient client;
};

PeerId pid(std::uint8_t b) {
  PeerId p;
  p.fill(b);
  return p;
}

OriginId oid(const PeerId& p) {
  OriginId o;
  std::copy_n(p.begin(), 8, o.begin());
  return o;
}

runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime("mm-bench");
  return *r;
}

PeerSet peers(std::size_t n, std::uint8_t first = 0x20) {
  PeerSet s;
  for (std::size_t i = 0; i < n; ++i) s[pid(static_cast<std::uint8_t>(first + i))] = Nbr{};
  return s;
}

Bytes fe_packet(std::uint32_t seq) {
  Bytes p = {static_cast<std::uint8_t>(seq >> 24),
             static_cast<std::uint8_t>(seq >> 16),
             static_cast<std::uint8_t>(seq >> 8),
             static_cast<std::uint8_t>(seq),
             1,
             0};
  p.resize(6 + kPayload, 0x42);
  return p;
}

void report(benchmark::State& state, const MeetMedia& m) {
  const Stats s = m.stats();
  state.SetItemsProcessed(state.iterations());
  state.counters["hotNsPerPacket"] =
      s.hot_packets ? static_cast<double>(s.hot_ns / s.hot_packets) : 0;
}

void BM_Originate(benchmark::State& state) {
  const auto fanout = static_cast<std::size_t>(state.range(0));
  const bool sign = state.range(1) != 0;
  auto poster = std::make_shared<InlinePoster>();
  auto m = *MeetMedia::open(rt().executor(), poster, pid(1), nullptr);
  m->set_peers(peers(fanout));
  m->set_tx_key(Bytes(16, 7), 0x100,
                sign ? std::optional(util::Identity::from_seed(Bytes(32, 1))) : std::nullopt);
  const Bytes p = fe_packet(1);
  for (auto _ : state) m->originate(p);
  if (poster->client.bytes == 0) state.SkipWithError("nothing sent");
  report(state, *m);
}
BENCHMARK(BM_Originate)->ArgNames({"fanout", "signed"})->ArgsProduct({{1, 4, 16}, {0, 1}});

void BM_OnDatagram(benchmark::State& state) {
  const auto fanout = static_cast<std::size_t>(state.range(0));
  const bool sign = state.range(1) != 0;
  const PeerId sender = pid(0x10);
  auto poster = std::make_shared<InlinePoster>();
  auto m = *MeetMedia::open(rt().executor(), poster, pid(1), nullptr);
  PeerSet set = peers(fanout);
  set[sender] = Nbr{};
  m->set_peers(set);
  const std::vector<RxKey> keys = {{oid(sender), Bytes(16, 9), 0x100}};
  m->set_rx_keys(keys);
  const auto id = util::Identity::from_seed(Bytes(32, 2));
  if (sign) {
    mediasig::MediaCard cards;
    cards.put(oid(sender), mediasig::Card{1, id.public_key()});
    m->set_card(cards);
  }
  testing::FrontEnd fe;
  fe.send(m->port(), Bytes{0});
  while (!m->front_end()) std::this_thread::yield();

  // A ring of datagrams with distinct sequence numbers and CTRs; when it wraps, the
  // sender's keys are installed again, which starts its window and buffer anew.
  constexpr std::uint32_t kRing = 8192;
  const auto key = sframe::SFrameKey::derive(Bytes(16, 9), 0x100);
  const OriginId origin = oid(sender);
  std::vector<Bytes> ring;
  for (std::uint32_t s = 0; s < kRing; ++s) {
    Bytes d(origin.begin(), origin.end());
    const Bytes h = fe_packet(s);
    d.insert(d.end(), h.begin(), h.begin() + 6);
    const Bytes f = key.encrypt(0x100, s, Bytes(kPayload, 0x42));
    d.insert(d.end(), f.begin(), f.end());
    if (sign) mediasig::sign_packet(id, d);
    ring.push_back(std::move(d));
  }
  std::uint32_t at = 0;
  for (auto _ : state) {
    m->on_datagram(*poster, sender, ring[at]);
    if (++at == kRing) {
      state.PauseTiming();
      at = 0;
      m->set_rx_keys(keys);
      fe.drain();
      state.ResumeTiming();
    }
  }
  if (m->stats().delivered == 0) state.SkipWithError("nothing delivered");
  report(state, *m);
}
BENCHMARK(BM_OnDatagram)->ArgNames({"fanout", "signed"})->ArgsProduct({{1, 4, 16}, {0, 1}});

// A front-end packet through the loopback socket, the reader task and originate to
// the posted job.
void BM_FrontEndToJob(benchmark::State& state) {
  auto poster = std::make_shared<testing::RecordingPoster>();
  auto m = *MeetMedia::open(rt().executor(), poster, pid(1), nullptr);
  m->set_peers(peers(1));
  m->set_tx_key(Bytes(16, 7), 0x100, std::nullopt);
  testing::FrontEnd fe;
  const Bytes p = fe_packet(1);
  for (auto _ : state) {
    fe.send(m->port(), p);
    if (!poster->wait_for(1)) state.SkipWithError("no job");
    poster->take();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrontEndToJob)->UseRealTime();

// The anchor: the same packet from one loopback socket to another and read back.
void BM_RawLoopbackSendRecv(benchmark::State& state) {
  testing::FrontEnd a, b;
  const Bytes p = fe_packet(1);
  for (auto _ : state) {
    a.send(b.port(), p);
    if (!b.recv()) state.SkipWithError("lost");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLoopbackSendRecv)->UseRealTime();

void BM_ProxyFragmentsReassemble(benchmark::State& state) {
  const Bytes msg(media::kMaxMessage, 0x33);
  media::Reassembly t;
  std::uint16_t id = 0;
  for (auto _ : state) {
    std::optional<Bytes> whole;
    for (const Bytes& f : media::fragments(id++, msg)) whole = media::reassemble(t, f);
    if (!whole || whole->size() != msg.size()) state.SkipWithError("not reassembled");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * msg.size());
}
BENCHMARK(BM_ProxyFragmentsReassemble);

}  // namespace
