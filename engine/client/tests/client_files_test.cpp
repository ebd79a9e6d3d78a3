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

}  // namespace
}  // namespace wxr::client::test
