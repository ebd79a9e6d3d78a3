// File transfer at the client: clients in SimNet sharing, downloading (pause,
// resume, restart, cancel), serving under the stream bound and holding blobs for an
// offline recipient; one client fed envelopes directly for the source schedule,
// chunk checks, hold offers and the bounds of every table peers fill.
#include "client/client_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "client/store_keys.h"
#include "client/testing/random_file.h"
#include "client/testing/simnet.h"
#include "client/testing/simnet_mesh.h"
#include "client/tests/client_fixture.h"
#include "store/tests/temp_dir.h"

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
  testing::write_random_file(path, size, seed);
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

using testing::Mesh;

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
  auto man = m.c(0).files().share_path(src);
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
  EXPECT_TRUE(m.c(1).files().tables().downloads.empty());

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
  EXPECT_EQ(m.c(0).files().tables().upload_bytes, man->size);
}

// A restart mid-download resumes from the records: the bitfield kept every 256
// chunks once the destination was flushed.
TEST(ClientFilesSim, RestartMidDownloadResumesFromTheRecords) {
  TempDir dir;
  Mesh m(27, configs(2), {{0, 1}});
  m.net.run_for(15 * kSec);
  ASSERT_TRUE(m.connected(0, 1));
  write_random(dir.sub("big"), 272 * kChunk - 3, 2);
  auto man = m.c(0).files().share_path(dir.sub("big"));
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  const std::string dst = dir.sub("big.out");
  m.start_download(1, *man, dst, {m.ids[0]});
  ASSERT_TRUE(m.run_until([&] { return m.have(1, fid) >= 260; }, 60 * kSec, 5'000));
  m.net.restart(1);
  const std::uint64_t resumed = m.have(1, fid);
  EXPECT_GE(resumed, 256u);
  EXPECT_LT(resumed, man->chunks());
  ASSERT_TRUE(m.run_until([&] { return !events_of<ClientEvent::FileComplete>(m.net, 1).empty(); },
                          120 * kSec));
  m.net.run_for(2 * kSec);
  EXPECT_EQ(events_of<ClientEvent::FileComplete>(m.net, 1).size(), 1u);
  EXPECT_EQ(read_bytes(dst), read_bytes(dir.sub("big")));
}

TEST(ClientFilesSim, PauseResumeDeletedDestinationAndCancel) {
  TempDir dir;
  Mesh m(22, configs(2), {{0, 1}});
  m.net.run_for(15 * kSec);
  ASSERT_TRUE(m.connected(0, 1));
  write_random(dir.sub("big"), 4 * kMiB + 10, 2);
  auto man = m.c(0).files().share_path(dir.sub("big"));
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  const std::string dst = dir.sub("big.out");
  m.start_download(1, *man, dst, {m.ids[0]});
  m.start_download(1, *man, dst, {m.ids[0]});  // the second keeps the first
  ASSERT_TRUE(m.run_until([&] { return m.have(1, fid) >= 20; }, 60 * kSec, 2'000));
  EXPECT_EQ(m.c(1).files().tables().downloads.size(), 1u);

  // Pausing keeps what is held; download_to resumes with it.
  m.net.post(1, [&](Client& c, std::uint64_t) { c.files().pause_download(fid); });
  m.net.run_for(1);
  const std::uint64_t held =
      count_bits(m.net.store(1)->get(k::key(k::kDownload, fid)).value(), man->chunks());
  EXPECT_GE(held, 20u);
  EXPECT_FALSE(m.c(1).files().download_progress(fid));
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
  auto small = m.c(0).files().share_path(dir.sub("small"));
  ASSERT_TRUE(small);
  const FileId sid = small->id();
  const std::string out = dir.sub("small.out");
  m.start_download(1, *small, out, {m.ids[0]});
  ASSERT_TRUE(m.run_until([&] { return m.have(1, sid) >= 4; }, 30 * kSec, 5'000));
  m.net.post(1, [&](Client& c, std::uint64_t) { c.files().pause_download(sid); });
  m.net.run_for(10'000);
  ASSERT_TRUE(m.net.store(1)->get(k::key(k::kDownload, sid)));
  std::filesystem::remove(out);
  m.net.post(1, [&](Client& c, std::uint64_t) {
    ASSERT_TRUE(c.files().download_to(*small, out, {m.ids[0]}));
    EXPECT_EQ(c.files().download_progress(sid)->first, 0u);
    c.files().cancel_download(sid);
  });
  m.net.run_for(10'000);
  EXPECT_FALSE(m.c(1).files().download_progress(sid));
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
  write_random(dir.sub("f"), 12 * kMiB, 5);
  write_random(dir.sub("g"), 3 * kChunk, 6);
  auto f = m.c(0).files().share_path(dir.sub("f"));
  auto g = m.c(0).files().share_path(dir.sub("g"));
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
    const FileTables& t = a.files().tables();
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
    const FileTables& t = a.files().tables();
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
  ASSERT_TRUE(m.run_until([&] { return m.c(0).files().tables().serve.empty(); }, 60 * kSec));
  EXPECT_EQ(m.c(0).files().tables().upload_bytes, (f->chunks() + 10) * kChunk);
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
  write_random(dir.sub("src"), 6 * kMiB, 7);
  auto man = m.c(0).files().share_path(dir.sub("src"));
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  m.start_download(1, *man, dir.sub("b"), {m.ids[0]});
  ASSERT_TRUE(m.run_until(
      [&] {
        const auto& d = m.c(1).files().tables().downloads;
        return d.contains(fid) && d.at(fid).dl.leaves() && m.have(1, fid) >= 40;
      },
      60 * kSec));
  m.start_download(2, *man, dir.sub("c"), {m.ids[1]});
  ASSERT_TRUE(m.run_until([&] { return m.have(2, fid) >= 40; }, 30 * kSec));
  const Bytes src = read_bytes(dir.sub("src"));
  const Bytes got = read_bytes(dir.sub("c"));
  const files::Download& dl = m.c(2).files().tables().downloads.at(fid).dl;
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
  write_random(dir.sub("src"), 4 * kMiB + 5, 8);  // 65 chunks
  auto man = m.c(0).files().share_path(dir.sub("src"));
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  const std::uint64_t chunks = man->chunks();
  std::vector<Id32> holders;
  m.net.post(0, [&](Client& c, std::uint64_t now) {
    holders =
        c.files().push_to_holders(now, fid, m.ids[1], {m.ids[1], m.ids[2], m.ids[3]}, 30 * 86'400);
  });
  m.net.run_for(100'000);
  EXPECT_EQ(holders, std::vector{m.ids[2]});  // not the recipient, not an unconnected peer
  const auto& holds = m.c(2).files().tables().holds;
  ASSERT_TRUE(holds.contains(fid));
  EXPECT_NEAR(static_cast<double>(holds.at(fid).expiry), static_cast<double>(unix_now() + 604'800),
              5.0);
  ASSERT_TRUE(m.run_until([&] { return m.c(2).files().tables().holds.at(fid).count == chunks; },
                          30 * kSec));
  m.net.run_for(kSec);
  const auto held = events_of<ClientEvent::BlobHeld>(m.net, 0);
  ASSERT_EQ(held.size(), 2u);  // at 64 and all 65 chunks
  EXPECT_EQ(held[0].chunks, 64u);
  EXPECT_EQ(held.back().holder, m.ids[2]);
  EXPECT_EQ(held.back().chunks, chunks);
  EXPECT_EQ(held.back().total, chunks);
  EXPECT_EQ(m.net.store(2)->keys(k::key(k::kHoldChunk, fid) + "/").size(), chunks);

  // C restarts and A goes away; the hold comes back from C's records.
  m.net.restart(2);
  ASSERT_TRUE(m.c(2).files().tables().holds.contains(fid));
  EXPECT_EQ(m.c(2).files().tables().holds.at(fid).count, chunks);
  m.net.cut(Mesh::addr(0), Mesh::addr(1));
  m.net.cut(Mesh::addr(0), Mesh::addr(2));
  ASSERT_TRUE(m.run_until([&] { return m.connected(1, 2) && m.connected(2, 3); }, 30 * kSec));

  // D is neither owner nor recipient: no availability, leaves or chunks.
  m.start_download(3, *man, dir.sub("d"), {m.ids[2]});
  m.net.run_for(8 * kSec);
  ASSERT_TRUE(m.c(3).files().tables().downloads.contains(fid));
  EXPECT_EQ(m.have(3, fid), 0u);
  EXPECT_FALSE(m.c(3).files().tables().downloads.at(fid).dl.leaves());

  m.start_download(1, *man, dir.sub("b"), {m.ids[0], m.ids[2]});
  ASSERT_TRUE(m.run_until([&] { return !events_of<ClientEvent::FileComplete>(m.net, 1).empty(); },
                          120 * kSec));
  EXPECT_EQ(read_bytes(dir.sub("b")), read_bytes(dir.sub("src")));
  // The HoldRelease to the second source ends the hold with its chunk records.
  ASSERT_TRUE(m.run_until([&] { return m.c(2).files().tables().holds.empty(); }, 5 * kSec));
  EXPECT_TRUE(m.net.store(2)->keys(k::kHoldChunk).empty());
  EXPECT_TRUE(m.net.store(2)->keys(k::kHold).empty());
}

// ---- One client fed envelopes directly ----

// Peers count as connected through connection-index entries whose connection the
// node lacks: nothing is sent, and the serve queue keeps what it queued.
struct Solo {
  TempDir dir;
  std::shared_ptr<MemStore> store = opened_store();
  std::optional<Client> c;
  std::uint64_t now = kNow;

  explicit Solo(ClientConfig cfg = ClientConfig::defaults()) { reopen(std::move(cfg)); }
  void reopen(ClientConfig cfg = ClientConfig::defaults()) {
    c.reset();
    auto opened = open_on(store, std::move(cfg));
    if (!opened) throw std::runtime_error("open failed");
    c.emplace(std::move(*opened));
  }
  void contact(const Id32& id) {
    Secret<32> s(ByteArray<32>{0x10, id[0]});
    c->install_contact(id, s);
  }
  void connect(const Id32& id) { c->tables().connection_index[id] = 1000 + id[0]; }
  void feed(const Id32& from, Envelope e) { c->on_envelope(now, from, e); }
  FileTables& files() { return c->files().tables_for_test(); }
  // A file shared outside the client, to make manifests, chunks and proofs.
  files::Shared make(const std::string& name, std::uint64_t size, std::uint64_t seed,
                     bool keyed = true) {
    write_random(dir.sub(name), size, seed);
    auto src = files::FileSource::open(dir.sub(name));
    auto sh = keyed ? files::Shared::new_encrypted(std::move(*src))
                    : files::Shared::new_with(std::move(*src), std::nullopt);
    if (!sh) throw std::runtime_error("share failed");
    return std::move(*sh);
  }
};

envelope::Chunk chunk_of(const files::Shared& s, std::uint64_t i, bool proof = true) {
  auto cp = s.chunk_with_proof(i);
  return {s.manifest().id(), i, proof ? cp->proof : std::vector<files::Hash>{}, cp->bytes};
}

Envelope leaves_of(const files::Shared& s, std::uint64_t from, std::uint64_t to) {
  return Envelope{envelope::Leaves{
      s.manifest().id(), from, {s.leaves().begin() + from, s.leaves().begin() + to}}};
}

TEST(ClientFilesShare, FreshKeysRestoredOffersAndTheirRecordForms) {
  Solo s;
  write_random(s.dir.sub("a"), 3 * kChunk + 7, 11);
  auto one = s.c->files().share_path(s.dir.sub("a"));
  auto two = s.c->files().share_path(s.dir.sub("a"));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->id(), two->id());
  EXPECT_FALSE(crypto::ct_eq(one->key->view(), two->key->view()));
  EXPECT_EQ(s.c->files().share_path(s.dir.sub("missing")).error(), files::FileError::NotFound);

  // A bare path record names a file without key (nothing writes that form).
  files::Shared plain = s.make("plain", 2 * kChunk, 12, false);
  const FileId pid = plain.manifest().id();
  put(*s.store, k::key(k::kShare, pid), s.dir.sub("plain"));

  // After a restart a request brings an offer back from its record.
  s.reopen();
  const Id32 peer = id32(0x21);
  s.contact(peer);
  EXPECT_TRUE(s.files().shares.empty());
  s.feed(peer, Envelope{envelope::AvailRequest{one->id()}});
  s.feed(peer, Envelope{envelope::LeavesRequest{pid}});
  ASSERT_TRUE(s.files().shares.contains(one->id()));
  EXPECT_EQ(s.files().shares.at(one->id()).manifest(), *one);
  ASSERT_TRUE(s.files().shares.contains(pid));
  EXPECT_FALSE(s.files().shares.at(pid).manifest().key);

  // Edited since: its old id is not served, and not re-read for every request.
  s.reopen();
  s.contact(peer);
  write_random(s.dir.sub("a"), 3 * kChunk + 7, 13);
  s.feed(peer, Envelope{envelope::ChunkRequest{two->id(), {0}}});
  EXPECT_FALSE(s.files().shares.contains(two->id()));
  EXPECT_TRUE(s.files().stale_shares.contains(two->id()));
  EXPECT_TRUE(s.files().serve.empty());
}

TEST(ClientFilesSources, FirstPeerAtOnceOthersOnceConnectedAndLeavesInTurn) {
  Solo s;
  files::Shared f = s.make("f", 5 * kChunk, 14);
  const Id32 p0 = id32(0x30), p1 = id32(0x31), p2 = id32(0x32);
  ASSERT_TRUE(s.c->files().download_to(f.manifest(), s.dir.sub("out"), {p0, p1, p2}));
  const FileId fid = f.manifest().id();
  const auto& e = s.files().downloads.at(fid);
  const DlStat& st = s.files().stats.at(fid);
  const auto sources = [&] {
    std::vector<std::uint32_t> ids;
    for (const auto& src : e.dl.sources()) ids.push_back(src.id);
    return ids;
  };
  const auto step = [&](std::uint64_t at) { s.c->files().schedule_downloads(kNow + at); };

  step(0);  // nobody connected: no source, nothing asked
  EXPECT_TRUE(sources().empty());
  EXPECT_TRUE(st.asked.empty());
  EXPECT_FALSE(st.leaves_asked);
  s.connect(p0);
  step(1 * kSec);
  EXPECT_EQ(sources(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(st.asked.at(0), kNow + 1 * kSec);
  EXPECT_EQ(st.leaves_asked, kNow + 1 * kSec);
  s.connect(p2);
  step(2 * kSec);
  EXPECT_EQ(sources(), std::vector<std::uint32_t>{0});  // only an answer makes p2 a source
  EXPECT_EQ(st.asked.at(2), kNow + 2 * kSec);
  EXPECT_FALSE(st.asked.contains(1));
  const std::uint64_t turns = st.leaves_turn;
  step(3 * kSec);
  EXPECT_EQ(st.leaves_turn, turns);  // within 3 s of the last: not again
  step(4 * kSec);
  EXPECT_EQ(st.leaves_turn, turns + 1);
  EXPECT_EQ(st.leaves_asked, kNow + 4 * kSec);
  step(5 * kSec);
  EXPECT_EQ(st.asked.at(2), kNow + 2 * kSec);  // within 4 s: not again
  step(6 * kSec);
  EXPECT_EQ(st.asked.at(2), kNow + 6 * kSec);
  // The answer adds p2 with what it has; a disconnected peer stops being a source.
  s.feed(p2, Envelope{envelope::Avail{fid, false, Bytes{0x03}}});
  EXPECT_EQ(sources(), (std::vector<std::uint32_t>{0, 2}));
  s.c->tables().connection_index.erase(p0);
  step(7 * kSec);
  EXPECT_EQ(sources(), std::vector<std::uint32_t>{2});
  EXPECT_FALSE(st.asked.contains(0));
}

TEST(ClientFilesChunks, OnlyListedSourcesWithGoodProofsOrLeavesCount) {
  Solo s;
  files::Shared f = s.make("f", 3 * kChunk - 100, 15);
  const FileId fid = f.manifest().id();
  const Id32 src = id32(0x40), stranger = id32(0x41);
  ASSERT_TRUE(s.c->files().download_to(f.manifest(), s.dir.sub("out"), {src}));
  s.connect(src);
  s.c->files().schedule_downloads(s.now);
  const auto have = [&] { return s.c->files().download_progress(fid)->first; };

  envelope::Chunk wrong_proof = chunk_of(f, 0);
  wrong_proof.proof = chunk_of(f, 1).proof;
  envelope::Chunk flipped = chunk_of(f, 0);
  flipped.data[7] ^= 1;
  struct Case {
    const char* name;
    Id32 from;
    envelope::Chunk chunk;
    std::uint64_t have;
  };
  const Case cases[] = {
      {"from a peer not in the list", stranger, chunk_of(f, 0), 0},
      {"a proof of another chunk", src, wrong_proof, 0},
      {"bytes that miss the proof", src, flipped, 0},
      {"without proof before the leaves", src, chunk_of(f, 0, false), 0},
      {"a good chunk", src, chunk_of(f, 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.feed(c.from, Envelope{c.chunk});
    EXPECT_EQ(have(), c.have);
  }

  // Leaves: a set that misses the root is rejected; offset 0 restarts the
  // accumulator, a gap is ignored.
  const DlStat& st = s.files().stats.at(fid);
  Envelope bad = leaves_of(f, 0, 3);
  std::get<envelope::Leaves>(bad.body).hashes[2][0] ^= 1;
  s.feed(src, bad);
  EXPECT_EQ(st.leaf_rejected, 1u);
  Envelope over = leaves_of(f, 0, 3);  // one more hash than the file has chunks
  std::get<envelope::Leaves>(over.body).hashes.push_back(f.leaves()[0]);
  s.feed(src, over);
  EXPECT_TRUE(st.leaf_acc.empty());
  EXPECT_EQ(st.leaf_rejected, 1u);
  s.feed(src, leaves_of(f, 0, 1));
  s.feed(src, leaves_of(f, 0, 2));
  s.feed(src, leaves_of(f, 1, 2));  // not at the end of what is held
  EXPECT_EQ(st.leaf_acc.size(), 2u);
  s.feed(src, leaves_of(f, 2, 3));
  EXPECT_TRUE(st.leaf_acc.empty());
  ASSERT_TRUE(s.files().downloads.at(fid).dl.leaves());
  EXPECT_EQ(st.leaf_messages, 6u);

  envelope::Chunk bad_leaf = chunk_of(f, 1, false);
  bad_leaf.data[0] ^= 1;
  s.feed(src, Envelope{bad_leaf});
  EXPECT_EQ(have(), 1u);
  s.feed(src, Envelope{chunk_of(f, 1, false)});
  EXPECT_EQ(have(), 2u);
}

TEST(ClientFilesStatus, WaitingWithoutPeersAndRateZeroOnceStalled) {
  Solo s;
  files::Shared f = s.make("f", 3 * kChunk, 16);
  const FileId fid = f.manifest().id();
  const Id32 src = id32(0x50);
  ASSERT_TRUE(s.c->files().download_to(f.manifest(), s.dir.sub("out"), {src}));
  s.connect(src);
  s.c->files().schedule_downloads(s.now);
  const auto tick = [&](std::uint64_t at) {
    s.c->files().file_tick(kNow + at);
    std::optional<ClientEvent::FileStatus> last;
    while (auto e = s.c->poll_event()) {
      if (const auto* st = std::get_if<ClientEvent::FileStatus>(&e->v)) last = *st;
    }
    return last.value();
  };
  (void)tick(0);
  s.now = kNow + kSec / 2;
  s.feed(src, Envelope{chunk_of(f, 0)});
  // The fake connection is none to the node: the peer counts as not connected.
  const auto first = tick(kSec);
  EXPECT_EQ(first.file, fid);
  EXPECT_EQ(first.have_bytes, kChunk);
  EXPECT_EQ(first.rate_bps, kChunk);
  EXPECT_TRUE(first.waiting);
  EXPECT_EQ(first.sources, 1u);
  EXPECT_GT(tick(8 * kSec).rate_bps, 0u);
  const auto stalled = tick(9 * kSec + 1);
  EXPECT_EQ(stalled.rate_bps, 0u);
  EXPECT_TRUE(stalled.waiting);
}

// The table of hold offers, each against the holds made by the rows before it.
TEST(ClientFilesHolds, OfferChecksInTheirOrder) {
  ClientConfig helping = ClientConfig::defaults();
  helping.accept_helpers = true;
  Solo s(helping);
  std::vector<Id32> owners;
  for (std::uint8_t i = 0; i < 5; ++i) {
    owners.push_back(id32(0x60 + i));
    s.contact(owners.back());
  }
  const Id32 asking = id32(0x6f);
  s.contact(asking);
  put(*s.store, k::key(k::kRequest, asking), "");  // a pending contact request
  const Id32 recipient = id32(0x70);
  std::uint8_t roots = 0;
  const auto offer = [&](std::uint64_t size, std::uint64_t expiry = UINT64_MAX) {
    files::Manifest m;
    m.size = size;
    m.root = id32(++roots);
    return envelope::HoldOffer{m.id(), size, m.root, recipient, expiry};
  };
  const std::uint64_t gib = std::uint64_t{1} << 30;
  const auto release_all = [&] {
    std::vector<std::pair<FileId, Id32>> all;
    for (const auto& [fid, h] : s.files().holds) all.emplace_back(fid, h.owner);
    for (const auto& [fid, owner] : all) s.feed(owner, Envelope{envelope::HoldRelease{fid}});
    ASSERT_TRUE(s.files().holds.empty());
  };
  envelope::HoldOffer bad_id = offer(10);
  bad_id.file_id[0] ^= 1;
  struct Case {
    const char* name;
    Id32 from;
    envelope::HoldOffer o;
    bool held;
  };
  const Case cases[] = {
      {"a file id that does not match", owners[0], bad_id, false},
      {"from a stranger", id32(0x7f), offer(10), false},
      {"from a pending contact", asking, offer(10), false},
      {"one byte over 2^30", owners[0], offer(gib + 1), false},
      {"exactly 2^30", owners[0], offer(gib), true},
      {"anything more beside it", owners[1], offer(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.feed(c.from, Envelope{c.o});
    EXPECT_EQ(s.files().holds.contains(c.o.file_id), c.held);
  }
  release_all();
  s.feed(owners[0], Envelope{offer(gib / 2 + 1)});
  s.feed(owners[1], Envelope{offer(gib / 2)});
  EXPECT_EQ(s.files().holds.size(), 1u);  // together over 2^30
  release_all();

  // 16 per owner, 64 in all; the expiry is at most 7 days ahead.
  for (std::size_t i = 0; i < 17; ++i) s.feed(owners[0], Envelope{offer(1)});
  EXPECT_EQ(s.files().holds.size(), kMaxHoldsPerOwner);
  for (std::size_t o = 1; o < 4; ++o) {
    for (std::size_t i = 0; i < 16; ++i) s.feed(owners[o], Envelope{offer(1)});
  }
  EXPECT_EQ(s.files().holds.size(), kMaxHolds);
  s.feed(owners[4], Envelope{offer(1)});
  EXPECT_EQ(s.files().holds.size(), kMaxHolds);
  release_all();
  const envelope::HoldOffer soon = offer(1, unix_now() + 60);
  const envelope::HoldOffer late = offer(1);
  s.feed(owners[0], Envelope{soon});
  s.feed(owners[0], Envelope{late});
  EXPECT_EQ(s.files().holds.at(soon.file_id).expiry, soon.expiry);
  EXPECT_NEAR(static_cast<double>(s.files().holds.at(late.file_id).expiry),
              static_cast<double>(unix_now() + 604'800), 5.0);

  Solo refusing;
  refusing.contact(owners[0]);
  refusing.feed(owners[0], Envelope{offer(1)});
  EXPECT_TRUE(refusing.files().holds.empty());
}

TEST(ClientFilesHolds, LeavesThenChunksFromTheOwnerAccessReleaseAndExpiry) {
  ClientConfig helping = ClientConfig::defaults();
  helping.accept_helpers = true;
  Solo s(helping);
  const Id32 owner = id32(0x80), recipient = id32(0x81), third = id32(0x82);
  for (const Id32& p : {owner, recipient, third}) {
    s.contact(p);
    s.connect(p);
  }
  files::Shared f = s.make("f", 3 * kChunk - 9, 17);
  const FileId fid = f.manifest().id();
  s.feed(owner, Envelope{envelope::HoldOffer{fid, f.size(), f.root(), recipient, UINT64_MAX}});
  ASSERT_TRUE(s.files().holds.contains(fid));
  const Hold& h = s.files().holds.at(fid);
  const auto stored = [&] { return decode_hold(s.store->get(k::key(k::kHold, fid)).value()); };

  s.feed(owner, Envelope{chunk_of(f, 0)});  // before the leaves
  EXPECT_EQ(h.count, 0u);
  s.feed(third, leaves_of(f, 0, 3));  // not from the owner
  s.feed(owner, leaves_of(f, 0, 2));
  EXPECT_EQ(stored()->leaves.size(), 2u);
  s.feed(owner, Envelope{envelope::Leaves{fid, 5, {f.leaves()[2]}}});
  s.feed(owner,
         Envelope{envelope::Leaves{fid, 2, {f.leaves()[2], f.leaves()[2]}}});  // past the end
  EXPECT_EQ(h.leaves.size(), 2u);
  s.feed(owner, leaves_of(f, 2, 3));
  ASSERT_TRUE(h.leaves_complete());

  envelope::Chunk bad = chunk_of(f, 0, false);
  bad.data[1] ^= 1;
  s.feed(third, Envelope{chunk_of(f, 0)});
  s.feed(owner, Envelope{bad});
  EXPECT_EQ(h.count, 0u);
  s.feed(owner, Envelope{chunk_of(f, 0, false)});
  s.feed(owner, Envelope{chunk_of(f, 2, false)});
  EXPECT_EQ(h.count, 2u);
  EXPECT_EQ(s.store->get(k::hold_chunk(fid, 2)), chunk_of(f, 2).data);

  // Chunk requests about the held file: only its owner and recipient are queued.
  s.feed(third, Envelope{envelope::ChunkRequest{fid, {0}}});
  EXPECT_TRUE(s.files().serve.empty());
  s.feed(recipient, Envelope{envelope::ChunkRequest{fid, {0}}});
  ASSERT_EQ(s.files().serve.size(), 1u);
  EXPECT_EQ(s.files().serve.front().peer, recipient);

  s.feed(third, Envelope{envelope::HoldRelease{fid}});
  EXPECT_TRUE(s.files().holds.contains(fid));
  // Lapsed: gone with its chunk records at the next tick.
  s.files().holds.at(fid).expiry = unix_now() - 1;
  s.c->files().file_tick(s.now);
  EXPECT_FALSE(s.files().holds.contains(fid));
  EXPECT_TRUE(s.store->keys(k::kHoldChunk).empty());
  EXPECT_TRUE(s.store->keys(k::kHold).empty());

  // A leaf set that misses the root ends the hold; the recipient may release one.
  files::Shared g = s.make("g", 2 * kChunk, 18);
  const FileId gid = g.manifest().id();
  s.feed(owner, Envelope{envelope::HoldOffer{gid, g.size(), g.root(), recipient, UINT64_MAX}});
  Envelope wrong = leaves_of(g, 0, 2);
  std::get<envelope::Leaves>(wrong.body).hashes[1][3] ^= 1;
  s.feed(owner, wrong);
  EXPECT_TRUE(s.files().holds.empty());
  EXPECT_TRUE(s.store->keys(k::kHold).empty());
  s.feed(owner, Envelope{envelope::HoldOffer{gid, g.size(), g.root(), recipient, UINT64_MAX}});
  s.feed(recipient, Envelope{envelope::HoldRelease{gid}});
  EXPECT_TRUE(s.files().holds.empty());
}

TEST(ClientFilesBounds, ServeQueuePerRequesterAtTheLimitAndOnePast) {
  Solo s;
  const Id32 p = id32(0x90), q = id32(0x91);
  for (const Id32& x : {p, q}) {
    s.contact(x);
    s.connect(x);
  }
  write_random(s.dir.sub("f"), 2 * kChunk, 19);
  auto man = s.c->files().share_path(s.dir.sub("f"));
  ASSERT_TRUE(man);
  const FileId fid = man->id();
  const auto ask = [&](const Id32& from, std::uint64_t first, std::uint64_t n) {
    envelope::ChunkRequest r{fid, {}};
    for (std::uint64_t i = 0; i < n; ++i) r.indexes.push_back(first + i);
    s.feed(from, Envelope{std::move(r)});
  };
  for (std::uint64_t i = 0; i < kMaxServePerPeer; i += envelope::kMaxChunkIndexes) {
    ask(p, i, envelope::kMaxChunkIndexes);
  }
  EXPECT_EQ(s.files().serve.size(), kMaxServePerPeer);
  ask(p, kMaxServePerPeer, 1);  // one past: dropped
  ask(p, 0, 1);                 // queued already
  EXPECT_EQ(s.files().serve.size(), kMaxServePerPeer);
  EXPECT_EQ(s.files().serve_set.size(), kMaxServePerPeer);
  ask(q, 0, 1);  // another requester has a bound of its own
  EXPECT_EQ(s.files().serve.size(), kMaxServePerPeer + 1);
  // The client's own pushes are not counted against the peer.
  write_random(s.dir.sub("g"), 2 * kChunk, 21);
  auto pushed = s.c->files().share_path(s.dir.sub("g"));
  ASSERT_TRUE(pushed);
  s.now += kSec;
  EXPECT_EQ(s.c->files().push_to_holders(s.now, pushed->id(), q, {p, q}, 60), std::vector{p});
  EXPECT_EQ(s.files().serve.size(), kMaxServePerPeer + 3);
  EXPECT_EQ(s.files().serve_requested.at(p), kMaxServePerPeer);
}

TEST(ClientFilesRecords, HoldDlmetaAndShareForms) {
  Hold h;
  h.manifest.size = 9 * kChunk + 1;  // 10 chunks: two bitfield bytes
  h.manifest.root = id32(0xa1);
  h.owner = id32(0xa2);
  h.recipient = id32(0xa3);
  h.expiry = 1'900'000'000;
  h.bitfield = {0x05, 0x02};
  h.leaves = {id32(1), id32(2)};
  const Bytes rec = encode_hold(h);
  auto back = decode_hold(rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->manifest, h.manifest);
  EXPECT_EQ(back->owner, h.owner);
  EXPECT_EQ(back->recipient, h.recipient);
  EXPECT_EQ(back->expiry, h.expiry);
  EXPECT_EQ(back->bitfield, h.bitfield);
  EXPECT_EQ(back->leaves, h.leaves);
  EXPECT_EQ(back->count, 3u);
  for (std::size_t cut = 0; cut < rec.size(); cut += 7) {
    EXPECT_FALSE(decode_hold(ByteView(rec).first(cut))) << cut;
  }
  Hold many = std::move(*back);
  many.leaves.assign(11, id32(3));  // more leaves than chunks
  EXPECT_EQ(decode_hold(encode_hold(many)).error(), WireError::Invalid);

  std::vector<Id32> peers;
  for (std::uint8_t i = 0; i < 20; ++i) peers.push_back(id32(i));
  Bytes meta = encode_dlmeta(h.manifest, "/tmp/x\xff", peers);
  auto m = decode_dlmeta(meta);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, "/tmp/x\xef\xbf\xbd");
  EXPECT_EQ(m->peers, std::vector<Id32>(peers.begin(), peers.begin() + 16));
  meta.resize(meta.size() - 40);  // the last peer whole, the one before cut short
  EXPECT_EQ(decode_dlmeta(meta)->peers.size(), 14u);
  const Bytes no_count = encode_dlmeta(h.manifest, "p", {});
  EXPECT_FALSE(decode_dlmeta(ByteView(no_count).first(no_count.size() - 1)));

  const std::optional<files::FileKey> key(std::in_place, id32(0x44));
  const ShareRecord keyed = decode_share(encode_share(key, "/a"));
  EXPECT_EQ(keyed.path, "/a");
  EXPECT_TRUE(keyed.key && crypto::ct_eq(keyed.key->view(), key->view()));
  const ShareRecord keyless = decode_share(encode_share(std::nullopt, "/b"));
  EXPECT_EQ(keyless.path, "/b");
  EXPECT_FALSE(keyless.key);
  Bytes exactly33(33, 0xFF);
  EXPECT_EQ(decode_share(exactly33).path.size(), 33u);  // too short for the tagged form
  EXPECT_EQ(decode_share(as_bytes(std::string_view("/c"))).path, "/c");
}

// Opening ends lapsed holds with their chunk records and restarts recorded downloads.
TEST(ClientFilesRecords, OpeningEndsLapsedHoldsAndRestartsDownloads) {
  Solo s;
  Hold h;
  h.manifest.size = 2 * kChunk;
  h.manifest.root = id32(0xb1);
  h.owner = id32(0xb2);
  h.expiry = unix_now();
  h.bitfield = {0x02};
  const FileId lapsed = h.manifest.id();
  put(*s.store, k::key(k::kHold, lapsed), encode_hold(h));
  put(*s.store, k::hold_chunk(lapsed, 1), "chunk");
  h.expiry = unix_now() + 100;
  h.manifest.root = id32(0xb3);
  put(*s.store, k::key(k::kHold, h.manifest.id()), encode_hold(h));
  files::Shared f = s.make("f", kChunk + 1, 20);
  put(*s.store, k::key(k::kDownloadMeta, f.manifest().id()),
      encode_dlmeta(f.manifest(), s.dir.sub("out"), {id32(0xb4)}));
  s.reopen();
  EXPECT_FALSE(s.files().holds.contains(lapsed));
  EXPECT_TRUE(s.files().holds.contains(h.manifest.id()));
  EXPECT_FALSE(s.store->get(k::hold_chunk(lapsed, 1)));
  EXPECT_FALSE(s.store->get(k::key(k::kHold, lapsed)));
  ASSERT_TRUE(s.c->files().download_progress(f.manifest().id()));
  EXPECT_EQ(s.files().downloads.at(f.manifest().id()).peers, std::vector{id32(0xb4)});
  EXPECT_EQ(s.files().meta.at(f.manifest().id()).path, s.dir.sub("out"));
}

}  // namespace
}  // namespace wxr::client::test
