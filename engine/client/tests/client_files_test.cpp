// File transfer at the client: clients in SimNet sharing, downloading (pause,
// resume, restart, cancel), serving under the stream bound and holding blobs for an
// offline recipient; one client fed envelopes directly for the source schedule,
// chunk checks, hold offers and the bounds of every table peers fill.
#include "client/client_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "messaging/tests/temp_dir.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using testing::SimNet;
using wxr::testing::read_bytes;
using wxr::testing::TempDir;

constexpr std::uint64_t kSec = 1'000'000;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kChunk = files::kChunkSize;

void write_random(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(size);
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng());
  wxr::testing::write_bytes(path, b);
}

template <class T>
std::vector<T> events_of(const SimNet& net, std::size_t i) {
  std::vector<T> out;
  for (const ClientEvent& e : net.client_events(i)) {
    if (const T* t = std::get_if<T>(&e.v)) out.push_back(*t);
  }
  return out;
}

// Times (µs) of the events with this host word that the client at address reported.
std::vector<std::uint64_t> event_times(const SimNet& net, const SocketAddr& at,
                                       std::string_view word) {
  const std::string tail = " " + at.to_string() + " event " + std::string(word);
  std::vector<std::uint64_t> out;
  for (const std::string& line : net.trace()) {
    const std::size_t sp = line.find(' ');
    if (line.substr(sp) == tail) out.push_back(std::stoull(line.substr(0, sp)));
  }
  return out;
}

Bytes addr_record(const SocketAddr& a) {
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, a);
  return std::move(w).finish();
}

// Clients in SimNet that know each other as contacts from their stores, as after
// an earlier session, and dial each other when started.
struct Mesh {
  SimNet net;
  std::vector<Id32> ids;

  Mesh(std::uint64_t seed, std::vector<ClientConfig> configs,
       const std::vector<std::pair<std::size_t, std::size_t>>& links,
       wxr::testing::LinkConfig link = {.delay_us = 10'000})
      : net(seed, link) {
    for (std::size_t i = 0; i < configs.size(); ++i) {
      net.add_client(addr(i), configs[i]);
      ids.push_back(net.client(i).id());
    }
    for (const auto& [a, b] : links) {
      const ByteArray<32> secret{0x40, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
      befriend(a, b, secret);
      befriend(b, a, secret);
    }
    for (std::size_t i = 0; i < configs.size(); ++i) net.restart(i);
  }
  static SocketAddr addr(std::size_t i) {
    return SocketAddr::v4({10, 0, 0, static_cast<std::uint8_t>(2 + i)}, 4000);
  }
  void befriend(std::size_t i, std::size_t peer, const ByteArray<32>& s) {
    Store& st = *net.store(i);
    ASSERT_TRUE(st.put(k::key(k::kContact, ids[peer]), s));
    ASSERT_TRUE(st.put(k::key(k::kPeerAddrs, ids[peer]), addr_record(addr(peer))));
  }
  Client& c(std::size_t i) { return net.client(i); }
  bool connected(std::size_t a, std::size_t b) {
    return c(a).tables().connection_index.contains(ids[b]) &&
           c(b).tables().connection_index.contains(ids[a]);
  }
  void start_download(std::size_t i, const files::Manifest& m, const std::string& path,
                      std::vector<Id32> peers) {
    net.post(i, [&m, path, peers](Client& c, std::uint64_t now) {
      ASSERT_TRUE(c.download_to(m, path, peers));
      c.schedule_downloads(now);
    });
  }
  // Runs in steps until pred holds or limit passed; whether it held.
  template <class Pred>
  bool run_until(Pred pred, std::uint64_t limit, std::uint64_t step = 100'000) {
    for (std::uint64_t t = 0; t < limit; t += step) {
      if (pred()) return true;
      net.run_for(step);
    }
    return pred();
  }
  std::uint64_t have(std::size_t i, const FileId& f) {
    const auto p = c(i).download_progress(f);
    return p ? p->first : 0;
  }
};

std::vector<ClientConfig> configs(std::size_t n) {
  return std::vector<ClientConfig>(n, ClientConfig::defaults());
}

TEST(ClientFilesSim, DownloadIsByteIdenticalWithThrottledProgressStatusAndDiagnostics) {
  TempDir dir;
  // A 2 MB/s bottleneck: the transfer takes some seconds, so rates can be sampled.
  Mesh m(21, configs(2), {{0, 1}}, {.delay_us = 10'000, .rate = 2.0, .queue_bytes = 256'000});
  m.net.run_for(15 * kSec);
  ASSERT_TRUE(m.connected(0, 1));
  const std::string src = dir.sub("src");
  const std::string dst = dir.sub("dst");
  write_random(src, 10 * kMiB + 1, 1);
  auto man = m.c(0).share_path(src);
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  ASSERT_TRUE(man->key);
  m.start_download(1, *man, dst, {m.ids[0]});
  ASSERT_TRUE(m.run_until([&] { return !events_of<ClientEvent::FileComplete>(m.net, 1).empty(); },
                          120 * kSec));
  m.net.run_for(2 * kSec);

  const auto done = events_of<ClientEvent::FileComplete>(m.net, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].file, fid);
  EXPECT_EQ(read_bytes(dst), read_bytes(src));
  EXPECT_FALSE(m.net.store(1)->get(k::key(k::kDownload, fid)));
  EXPECT_FALSE(m.net.store(1)->get(k::key(k::kDownloadMeta, fid)));
  EXPECT_TRUE(m.c(1).tables().files.downloads.empty());

  // Progress at most every 250 ms, and the final one with every chunk.
  const auto progress = events_of<ClientEvent::Progress>(m.net, 1);
  const auto times = event_times(m.net, Mesh::addr(1), "progress");
  ASSERT_GE(progress.size(), 2u);
  ASSERT_EQ(times.size(), progress.size());
  for (std::size_t i = 1; i + 1 < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 250'000u);
  EXPECT_EQ(progress.back().have, man->chunks());
  EXPECT_EQ(progress.back().total, man->chunks());

  const auto status = events_of<ClientEvent::FileStatus>(m.net, 1);
  ASSERT_FALSE(status.empty());
  EXPECT_TRUE(std::any_of(status.begin(), status.end(), [&](const auto& s) {
    return s.file == fid && s.rate_bps > 0 && s.sources == 1 && !s.waiting &&
           s.total_bytes == man->size;
  }));
  const auto down = events_of<ClientEvent::XferDiag>(m.net, 1);
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down.front().downloads, 1u);
  EXPECT_EQ(down.front().path, "direct");
  EXPECT_GT(down.front().sent, 0u);
  EXPECT_GT(down.front().cwnd, 0u);
  const auto up = events_of<ClientEvent::XferDiag>(m.net, 0);
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.front().uploads, 1u);
  EXPECT_EQ(m.c(0).tables().files.upload_bytes, man->size);
}

TEST(ClientFilesSim, PauseResumeRestartDeletedDestinationAndCancel) {
  TempDir dir;
  Mesh m(22, configs(2), {{0, 1}});
  m.net.run_for(15 * kSec);
  ASSERT_TRUE(m.connected(0, 1));
  write_random(dir.sub("big"), 24 * kMiB, 2);
  auto man = m.c(0).share_path(dir.sub("big"));
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  const std::string dst = dir.sub("big.out");
  m.start_download(1, *man, dst, {m.ids[0]});
  m.start_download(1, *man, dst, {m.ids[0]});  // the second keeps the first
  ASSERT_TRUE(m.run_until([&] { return m.have(1, fid) >= 300; }, 60 * kSec, 10'000));
  EXPECT_EQ(m.c(1).tables().files.downloads.size(), 1u);

  // A restart resumes from the records: the bitfield saved at 256 chunks.
  m.net.restart(1);
  const std::uint64_t resumed = m.have(1, fid);
  EXPECT_GE(resumed, 256u);
  EXPECT_LT(resumed, man->chunks());
  ASSERT_TRUE(m.run_until([&] { return m.have(1, fid) >= resumed + 20; }, 60 * kSec, 10'000));

  // Pausing keeps what is held; download_to resumes with it.
  const std::uint64_t held = m.have(1, fid);
  m.net.post(1, [&](Client& c, std::uint64_t) { c.pause_download(fid); });
  m.net.run_for(10'000);
  EXPECT_FALSE(m.c(1).download_progress(fid));
  ASSERT_TRUE(m.net.store(1)->get(k::key(k::kDownload, fid)));
  m.net.run_for(2 * kSec);
  m.start_download(1, *man, dst, {m.ids[0]});
  m.net.run_for(1);
  EXPECT_GE(m.have(1, fid), held);
  ASSERT_TRUE(m.run_until([&] { return !events_of<ClientEvent::FileComplete>(m.net, 1).empty(); },
                          120 * kSec));
  m.net.run_for(2 * kSec);
  EXPECT_EQ(events_of<ClientEvent::FileComplete>(m.net, 1).size(), 1u);
  EXPECT_EQ(read_bytes(dst), read_bytes(dir.sub("big")));

  // A destination deleted while paused starts again from nothing; cancelling
  // forgets the download and leaves the partial file.
  write_random(dir.sub("small"), 2 * kMiB, 3);
  auto small = m.c(0).share_path(dir.sub("small"));
  ASSERT_TRUE(small);
  const FileId sid = small->id();
  const std::string out = dir.sub("small.out");
  m.start_download(1, *small, out, {m.ids[0]});
  ASSERT_TRUE(m.run_until([&] { return m.have(1, sid) >= 4; }, 30 * kSec, 5'000));
  m.net.post(1, [&](Client& c, std::uint64_t) { c.pause_download(sid); });
  m.net.run_for(10'000);
  ASSERT_TRUE(m.net.store(1)->get(k::key(k::kDownload, sid)));
  std::filesystem::remove(out);
  m.net.post(1, [&](Client& c, std::uint64_t) {
    ASSERT_TRUE(c.download_to(*small, out, {m.ids[0]}));
    EXPECT_EQ(c.download_progress(sid)->first, 0u);
    c.cancel_download(sid);
  });
  m.net.run_for(10'000);
  EXPECT_FALSE(m.c(1).download_progress(sid));
  EXPECT_FALSE(m.net.store(1)->get(k::key(k::kDownload, sid)));
  EXPECT_FALSE(m.net.store(1)->get(k::key(k::kDownloadMeta, sid)));
  EXPECT_TRUE(std::filesystem::exists(out));
}

ConnEntry& conn_to(Client& c, const Id32& peer) {
  ConnEntry* e = c.conn_for(peer);
  if (e == nullptr) throw std::runtime_error("not connected");
  return *e;
}

TEST(ClientFilesSim, ServingStopsAtTheStreamBoundAndTheFrontPeerHoldsBackTheRest) {
  TempDir dir;
  Mesh m(24, configs(3), {{0, 1}, {0, 2}});
  m.net.run_for(15 * kSec);
  ASSERT_TRUE(m.connected(0, 1) && m.connected(0, 2));
  write_random(dir.sub("f"), 24 * kMiB, 5);
  write_random(dir.sub("g"), 3 * kChunk, 6);
  auto f = m.c(0).share_path(dir.sub("f"));
  auto g = m.c(0).share_path(dir.sub("g"));
  ASSERT_TRUE(f && g);
  const FileId fid = f->id();
  const FileId gid = g->id();
  std::filesystem::resize_file(dir.sub("g"), kChunk / 2);  // its chunks no longer read
  const Id32 b = m.ids[1];
  const Id32 c = m.ids[2];
  const auto request = [](const FileId& id, std::uint64_t from, std::uint64_t to) {
    envelope::ChunkRequest r{id, {}};
    for (std::uint64_t i = from; i < to; ++i) r.indexes.push_back(i);
    return Envelope{std::move(r)};
  };
  m.net.post(0, [&](Client& a, std::uint64_t now) {
    const FileTables& t = a.tables().files;
    a.on_envelope(now, c, request(FileId{0x99}, 0, 2));  // unknown: dropped
    a.on_envelope(now, c, request(gid, 0, 3));           // unreadable: skipped
    EXPECT_TRUE(t.serve.empty());
    EXPECT_EQ(t.upload_bytes, 0u);
  });
  m.net.run_for(10'000);

  // B stops acknowledging: its stream fills to the bound and C, behind it, waits.
  m.net.cut(Mesh::addr(0), Mesh::addr(1));
  m.net.post(0, [&](Client& a, std::uint64_t now) {
    a.on_envelope(now, b, request(fid, 0, f->chunks()));
    a.on_envelope(now, c, request(fid, 0, 10));
    const FileTables& t = a.tables().files;
    const std::uint64_t unacked = conn_to(a, b).conn.unacked(2);
    EXPECT_GE(unacked, a.config().stream_buffer_max);
    EXPECT_LT(unacked, a.config().stream_buffer_max + kChunk + 1024);
    EXPECT_EQ(conn_to(a, c).conn.unacked(2), 0u);
    ASSERT_FALSE(t.serve.empty());
    EXPECT_EQ(t.serve.front().peer, b);
    EXPECT_EQ(t.serve.size(), f->chunks() + 10 - t.upload_bytes / kChunk);
  });
  m.net.run_for(2 * kSec);
  EXPECT_EQ(conn_to(m.c(0), c).conn.unacked(2), 0u);
  m.net.cut(Mesh::addr(0), Mesh::addr(1), false);
  ASSERT_TRUE(m.run_until([&] { return m.c(0).tables().files.serve.empty(); }, 60 * kSec));
  EXPECT_EQ(m.c(0).tables().files.upload_bytes, (f->chunks() + 10) * kChunk);
}

// C fetches from B while B is still downloading: B serves the chunks it holds,
// encrypted again for the wire and checked by C against the leaves B passed on.
TEST(ClientFilesSim, ADownloadServesWhatItHolds) {
  TempDir dir;
  Mesh m(25, configs(3), {{0, 1}, {1, 2}});
  m.net.configure(Mesh::addr(0), Mesh::addr(1),
                  {.delay_us = 10'000, .rate = 1.0, .queue_bytes = 200'000});
  m.net.run_for(15 * kSec);
  ASSERT_TRUE(m.connected(0, 1) && m.connected(1, 2));
  write_random(dir.sub("src"), 16 * kMiB, 7);
  auto man = m.c(0).share_path(dir.sub("src"));
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  m.start_download(1, *man, dir.sub("b"), {m.ids[0]});
  ASSERT_TRUE(m.run_until(
      [&] {
        const auto& d = m.c(1).tables().files.downloads;
        return d.contains(fid) && d.at(fid).dl.leaves() && m.have(1, fid) >= 40;
      },
      60 * kSec));
  m.start_download(2, *man, dir.sub("c"), {m.ids[1]});
  ASSERT_TRUE(m.run_until([&] { return m.have(2, fid) >= 40; }, 30 * kSec));
  const Bytes src = read_bytes(dir.sub("src"));
  const Bytes got = read_bytes(dir.sub("c"));
  const files::Download& dl = m.c(2).tables().files.downloads.at(fid).dl;
  ASSERT_TRUE(dl.leaves());  // from B's download
  for (std::uint64_t i = 0; i < dl.chunks(); ++i) {
    if (!dl.has(i)) continue;
    ASSERT_TRUE(std::equal(got.begin() + i * kChunk, got.begin() + (i + 1) * kChunk,
                           src.begin() + i * kChunk))
        << i;
  }
}

TEST(ClientFilesSim, HeldBlobServesTheRecipientWhileTheOwnerIsAway) {
  TempDir dir;
  std::vector<ClientConfig> cfg = configs(4);
  cfg[2].accept_helpers = true;
  // A owns the file, B is its recipient, C holds it, D knows only C.
  Mesh m(26, cfg, {{0, 1}, {0, 2}, {1, 2}, {2, 3}});
  m.net.run_for(20 * kSec);
  ASSERT_TRUE(m.connected(0, 1) && m.connected(0, 2) && m.connected(1, 2) && m.connected(2, 3));
  write_random(dir.sub("src"), 8 * kMiB + 5, 8);  // 129 chunks
  auto man = m.c(0).share_path(dir.sub("src"));
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  const std::uint64_t chunks = man->chunks();
  std::vector<Id32> holders;
  m.net.post(0, [&](Client& c, std::uint64_t now) {
    holders = c.push_to_holders(now, fid, m.ids[1], {m.ids[1], m.ids[2], m.ids[3]}, 30 * 86'400);
  });
  m.net.run_for(100'000);
  EXPECT_EQ(holders, std::vector{m.ids[2]});  // not the recipient, not an unconnected peer
  const auto& holds = m.c(2).tables().files.holds;
  ASSERT_TRUE(holds.contains(fid));
  EXPECT_NEAR(static_cast<double>(holds.at(fid).expiry), static_cast<double>(unix_now() + 604'800),
              5.0);
  ASSERT_TRUE(
      m.run_until([&] { return m.c(2).tables().files.holds.at(fid).count == chunks; }, 30 * kSec));
  m.net.run_for(kSec);
  const auto held = events_of<ClientEvent::BlobHeld>(m.net, 0);
  ASSERT_EQ(held.size(), 3u);  // at 64, 128 and all 129 chunks
  EXPECT_EQ(held[0].chunks, 64u);
  EXPECT_EQ(held.back().holder, m.ids[2]);
  EXPECT_EQ(held.back().chunks, chunks);
  EXPECT_EQ(held.back().total, chunks);
  EXPECT_EQ(m.net.store(2)->keys(k::key(k::kHoldChunk, fid) + "/").size(), chunks);

  // C restarts and A goes away; the hold comes back from C's records.
  m.net.restart(2);
  ASSERT_TRUE(m.c(2).tables().files.holds.contains(fid));
  EXPECT_EQ(m.c(2).tables().files.holds.at(fid).count, chunks);
  m.net.cut(Mesh::addr(0), Mesh::addr(1));
  m.net.cut(Mesh::addr(0), Mesh::addr(2));
  ASSERT_TRUE(m.run_until([&] { return m.connected(1, 2) && m.connected(2, 3); }, 30 * kSec));

  // D is neither owner nor recipient: no availability, leaves or chunks.
  m.start_download(3, *man, dir.sub("d"), {m.ids[2]});
  m.net.run_for(8 * kSec);
  ASSERT_TRUE(m.c(3).tables().files.downloads.contains(fid));
  EXPECT_EQ(m.have(3, fid), 0u);
  EXPECT_FALSE(m.c(3).tables().files.downloads.at(fid).dl.leaves());

  m.start_download(1, *man, dir.sub("b"), {m.ids[0], m.ids[2]});
  ASSERT_TRUE(m.run_until([&] { return !events_of<ClientEvent::FileComplete>(m.net, 1).empty(); },
                          120 * kSec));
  EXPECT_EQ(read_bytes(dir.sub("b")), read_bytes(dir.sub("src")));
  // The HoldRelease to the second source ends the hold with its chunk records.
  ASSERT_TRUE(m.run_until([&] { return m.c(2).tables().files.holds.empty(); }, 5 * kSec));
  EXPECT_TRUE(m.net.store(2)->keys(k::kHoldChunk).empty());
  EXPECT_TRUE(m.net.store(2)->keys(k::kHold).empty());
}

}  // namespace
}  // namespace wxr::client::test
