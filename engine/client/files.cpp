// File transfer at the client: offering files, serving their chunks, pushing
// them to peers that hold them for an offline recipient, downloading from one
// or more peers, the per-second download step and statistics, and every
// incoming file-transfer envelope.
#include "client/files.h"

#include <algorithm>
#include <bit>

#include "base/time_units.h"
#include "client/client.h"
#include "client/store_keys.h"
#include "keys/crypto.h"
#include "messaging/framing.h"
#include "store/store.h"

namespace wxr {

namespace k = client::keys;
using client::FileId;
using client::Files;
using client::Id32;
using files::Hash;

namespace {

constexpr std::uint64_t kStepEvery = kSecond;
constexpr std::uint64_t kAvailEvery = 4 * kSecond;
constexpr std::uint64_t kLeavesEvery = 3 * kSecond;
constexpr std::uint64_t kActivityWindow = 3 * kSecond;
constexpr std::uint64_t kStallAfter = 8 * kSecond;
constexpr std::uint64_t kDiagEvery = 5 * kSecond;
constexpr std::uint64_t kProgressEvery = 250'000;
constexpr std::uint64_t kMaxHoldLife = 604'800;  // seconds
constexpr std::uint64_t kSaveBitfieldEvery = 256;
constexpr std::uint64_t kSaveHoldEvery = 64;
constexpr std::uint32_t kMaxWindow = 64;
constexpr std::uint64_t kChunkStream = 2;
constexpr std::size_t kKeyLen = 32;

std::uint64_t bitfield_len(std::uint64_t chunks) {
  return (std::max<std::uint64_t>(chunks, 1) + 7) / 8;
}

template <class T>
std::optional<std::uint32_t> position(const std::vector<T>& list, const T& v) {
  const auto it = std::find(list.begin(), list.end(), v);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it - list.begin());
}

bool is_source(const files::Download& dl, std::uint32_t id) {
  return std::any_of(dl.sources().begin(), dl.sources().end(),
                     [id](const files::SourceStat& s) { return s.id == id; });
}

}  // namespace

// ---- Records ----

namespace client {

std::uint64_t count_bits(ByteView bitfield, std::uint64_t n) {
  std::uint64_t count = 0;
  const std::uint64_t bytes = std::min<std::uint64_t>(bitfield.size(), (n + 7) / 8);
  for (std::uint64_t b = 0; b < bytes; ++b) {
    const std::uint64_t bits = std::min<std::uint64_t>(n - b * 8, 8);
    count += std::popcount(static_cast<std::uint8_t>(bitfield[b] & ((1u << bits) - 1)));
  }
  return count;
}

Bytes encode_hold(const Hold& h) {
  wire::Writer w;
  h.manifest.encode(w);
  w.put(h.owner).put(h.recipient).put_u64(h.expiry).vbytes(h.bitfield);
  w.put_u32(static_cast<std::uint32_t>(h.leaves.size()));
  for (const Hash& l : h.leaves) w.put(l);
  return std::move(w).finish();
}

wire::Result<Hold> decode_hold(ByteView record) {
  wire::Reader r(record);
  auto m = files::Manifest::decode(r);
  if (!m) return std::unexpected(m.error());
  Hold h;
  h.manifest = std::move(*m);
  auto owner = r.array<32>();
  if (!owner) return std::unexpected(owner.error());
  auto recipient = r.array<32>();
  if (!recipient) return std::unexpected(recipient.error());
  auto expiry = r.u64();
  if (!expiry) return std::unexpected(expiry.error());
  auto bits = r.vbytes(kMaxHoldBitfield);
  if (!bits) return std::unexpected(bits.error());
  auto n = r.u32();
  if (!n) return std::unexpected(n.error());
  auto leaves = wire::read_list<Hash>(r, *n, h.manifest.chunks(),
                                      [](wire::Reader& rr) { return rr.array<32>(); });
  if (!leaves) return std::unexpected(leaves.error());
  h.owner = *owner;
  h.recipient = *recipient;
  h.expiry = *expiry;
  const std::uint64_t chunks = h.manifest.chunks();
  h.bitfield.assign(bits->begin(), bits->end());
  h.bitfield.resize(bitfield_len(chunks), 0);
  h.count = count_bits(h.bitfield, chunks);
  h.leaves = std::move(*leaves);
  return h;
}

Bytes encode_dlmeta(const files::Manifest& m, const std::string& path,
                    const std::vector<ByteArray<32>>& peers) {
  wire::Writer w;
  m.encode(w);
  w.vbytes(as_bytes(path));
  const std::size_t n = std::min(peers.size(), kMaxRecordedPeers);
  w.put_u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) w.put(peers[i]);
  return std::move(w).finish();
}

wire::Result<DlMetaRecord> decode_dlmeta(ByteView record) {
  wire::Reader r(record);
  auto m = files::Manifest::decode(r);
  if (!m) return std::unexpected(m.error());
  auto path = r.vbytes(kMaxDestPath);
  if (!path) return std::unexpected(path.error());
  auto n = r.u8();
  if (!n) return std::unexpected(n.error());
  DlMetaRecord out{std::move(*m), store::utf8_lossy(*path), {}};
  for (std::uint8_t i = 0; i < *n; ++i) {
    auto peer = r.array<32>();
    if (!peer) break;
    out.peers.push_back(*peer);
  }
  return out;
}

Bytes encode_share(const std::optional<files::FileKey>& key, const std::string& path) {
  wire::Writer w;
  w.put_u8(0xFF);
  w.put(key ? key->view() : ByteView(ByteArray<kKeyLen>{}));
  w.put(as_bytes(path));
  return std::move(w).finish();
}

ShareRecord decode_share(ByteView record) {
  const auto text = [](ByteView b) { return std::string(b.begin(), b.end()); };
  if (record.size() <= 1 + kKeyLen || record[0] != 0xFF) return {std::nullopt, text(record)};
  const ByteView key = record.subspan(1, kKeyLen);
  ShareRecord out{std::nullopt, text(record.subspan(1 + kKeyLen))};
  if (std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b != 0; })) {
    ByteArray<32> k{};
    std::copy(key.begin(), key.end(), k.begin());
    out.key.emplace(k);
  }
  return out;
}

}  // namespace client

// ---- Offering files ----

files::FileResult<files::Manifest> Files::share_path(const std::string& path) {
  auto source = files::FileSource::open(path);
  if (!source) return std::unexpected(source.error());
  auto shared = files::Shared::new_encrypted(std::move(*source));
  if (!shared) return std::unexpected(shared.error());
  const FileId fid = shared->manifest().id();
  (void)ctx_.store().put(k::key(k::kShare, fid),
                         client::encode_share(shared->manifest().key, path));
  files::Manifest out = shared->manifest().clone();
  t_.stale_shares.erase(fid);
  t_.shares.insert_or_assign(fid, std::move(*shared));
  return out;
}

bool Files::restore_share(const FileId& fid) {
  client::FileTables& f = t_;
  if (f.shares.contains(fid)) return true;
  if (f.stale_shares.contains(fid)) return false;
  const std::optional<Bytes> v = ctx_.store().get(k::key(k::kShare, fid));
  if (!v) return false;
  client::ShareRecord rec = client::decode_share(*v);
  auto source = files::FileSource::open(rec.path);
  if (!source) return false;
  auto shared = files::Shared::new_with(std::move(*source), std::move(rec.key));
  if (!shared || shared->manifest().id() != fid) {
    // Re-reading a changed file for every request of the old id would let one
    // peer keep the disk busy: remember that it does not match.
    if (f.stale_shares.size() >= client::kMaxStaleShares) f.stale_shares.clear();
    f.stale_shares.insert(fid);
    return false;
  }
  f.shares.insert_or_assign(fid, std::move(*shared));
  return true;
}

void Files::send_leaves(const Id32& peer, const FileId& fid, std::span<const Hash> leaves) {
  for (std::size_t off = 0; off < leaves.size(); off += envelope::kMaxLeaves) {
    const auto piece = leaves.subspan(off, std::min(envelope::kMaxLeaves, leaves.size() - off));
    (void)ctx_.client().send_envelope(
        peer, Envelope{envelope::Leaves{fid, off, {piece.begin(), piece.end()}}});
  }
}

std::vector<Id32> Files::push_to_holders(std::uint64_t now, const FileId& fid,
                                         const Id32& recipient, const std::vector<Id32>& candidates,
                                         std::uint64_t lifetime_s) {
  if (!restore_share(fid)) return {};
  const files::Shared& shared = t_.shares.at(fid);
  std::vector<Id32> holders;
  for (const Id32& c : candidates) {
    if (c != recipient && ctx_.client().is_connected(c) && !position(holders, c)) {
      holders.push_back(c);
    }
  }
  const std::uint64_t expiry = client::unix_now() + std::min(lifetime_s, kMaxHoldLife);
  const envelope::HoldOffer offer{fid, shared.size(), shared.root(), recipient, expiry};
  std::vector<Id32>& pushed = t_.holders[fid];
  for (const Id32& h : holders) {
    (void)ctx_.client().send_envelope(h, Envelope{offer});
    send_leaves(h, fid, shared.leaves());
    for (std::uint64_t i = 0; i < shared.manifest().chunks(); ++i) queue_serve(h, fid, i, false);
    if (!position(pushed, h)) pushed.push_back(h);
  }
  serve_chunks(now);
  return holders;
}

// ---- Serving chunks ----

bool Files::queue_serve(const Id32& peer, const FileId& fid, std::uint64_t index, bool requested) {
  client::FileTables& f = t_;
  if (requested && f.serve_requested[peer] >= client::kMaxServePerPeer) return false;
  if (!f.serve_set.emplace(peer, fid, index).second) return false;
  f.serve.push_back({peer, fid, index, requested});
  if (requested) ++f.serve_requested[peer];
  return true;
}

void Files::pop_serve() {
  client::FileTables& f = t_;
  const client::ServeItem item = f.serve.front();
  f.serve.pop_front();
  f.serve_set.erase({item.peer, item.file, item.index});
  if (!item.requested) return;
  const auto it = f.serve_requested.find(item.peer);
  if (it != f.serve_requested.end() && --it->second == 0) f.serve_requested.erase(it);
}

void Files::serve_chunks(std::uint64_t now) {
  client::FileTables& f = t_;
  while (!f.serve.empty()) {
    const client::ServeItem item = f.serve.front();
    const std::optional<std::uint64_t> idx = ctx_.client().connection_of(item.peer);
    if (!idx) {
      pop_serve();
      continue;
    }
    // The entry stays at the front: a slow peer holds back those behind it.
    ConnEntry* c = ctx_.node().conn_ref(*idx);
    if (c == nullptr || c->conn.unacked(kChunkStream) >= ctx_.config().stream_buffer_max) return;
    pop_serve();
    std::optional<envelope::Chunk> chunk = chunk_to_serve(item.file, item.index);
    if (!chunk) continue;
    const std::size_t len = chunk->data.size();
    auto framed = Framer::frame(Envelope::encode(Envelope{std::move(*chunk)}));
    if (!framed) continue;
    f.upload_bytes += len;
    f.last_upload = now;
    f.last_activity = now;
    c->conn.stream_send(kChunkStream, *framed);
  }
}

std::optional<envelope::Chunk> Files::chunk_to_serve(const FileId& fid, std::uint64_t i) {
  client::FileTables& f = t_;
  if (const auto s = f.shares.find(fid); s != f.shares.end() && i < s->second.manifest().chunks()) {
    auto cp = s->second.chunk_with_proof(i);
    if (!cp) return std::nullopt;
    return envelope::Chunk{fid, i, std::move(cp->proof), std::move(cp->bytes)};
  }
  const auto d = f.downloads.find(fid);
  const auto m = f.meta.find(fid);
  if (d != f.downloads.end() && m != f.meta.end() && d->second.dl.leaves() && d->second.dl.has(i)) {
    auto source = files::FileSource::open(m->second.path);
    if (!source) return std::nullopt;
    auto bytes = (*source)->read_chunk(i);
    if (!bytes) return std::nullopt;
    if (const auto& key = d->second.dl.manifest().key) files::chunk_xor(*key, i, *bytes);
    return envelope::Chunk{fid, i, {}, std::move(*bytes)};
  }
  if (const auto h = f.holds.find(fid); h != f.holds.end() && h->second.has(i)) {
    auto bytes = ctx_.store().get(k::hold_chunk(fid, i));
    if (!bytes) return std::nullopt;
    return envelope::Chunk{fid, i, {}, std::move(*bytes)};
  }
  return std::nullopt;
}

// ---- Downloads ----

files::FileResult<void> Files::download_to(const files::Manifest& manifest, const std::string& path,
                                           const std::vector<Id32>& peers) {
  const FileId fid = manifest.id();
  if (t_.downloads.contains(fid)) return {};
  auto sink = files::FileSink::open(path, manifest.size);
  if (!sink) return std::unexpected(sink.error());
  (void)ctx_.store().put(k::key(k::kDownloadMeta, fid),
                         client::encode_dlmeta(manifest, path, peers));
  t_.meta.insert_or_assign(fid, client::DlMeta{path, 0});
  download(manifest.clone(), std::move(*sink), peers);
  return {};
}

void Files::download(files::Manifest manifest, std::unique_ptr<files::FileSink> sink,
                     const std::vector<Id32>& peers) {
  const FileId fid = manifest.id();
  const std::string have_key = k::key(k::kDownload, fid);
  const std::optional<Bytes> have = ctx_.store().get(have_key);
  // A destination created or cut short since the record was kept lacks the
  // chunks it names: start over rather than trust it.
  const bool trusted = have && !sink->fresh();
  if (have && !trusted) (void)ctx_.store().del(have_key);
  files::Download dl = trusted
                           ? files::Download::resume(std::move(manifest), std::move(sink), *have)
                           : files::Download(std::move(manifest), std::move(sink));
  dl.set_max_window(kMaxWindow);
  client::DlStat st;
  st.sample_bytes = dl.bytes_have();
  t_.stats.insert_or_assign(fid, std::move(st));
  t_.downloads.insert_or_assign(fid, client::DownloadEntry{std::move(dl), peers});
}

void Files::save_bitfield(const FileId& fid, files::Download& dl) {
  // The record never claims chunks that a crash could still lose.
  if (dl.flush()) (void)ctx_.store().put(k::key(k::kDownload, fid), dl.bitfield());
}

void Files::pause_download(const FileId& fid) {
  const auto it = t_.downloads.find(fid);
  if (it == t_.downloads.end()) return;
  client::DownloadEntry e = std::move(it->second);
  t_.downloads.erase(it);
  save_bitfield(fid, e.dl);
}

void Files::cancel_download(const FileId& fid) {
  t_.downloads.erase(fid);
  t_.stats.erase(fid);
  t_.meta.erase(fid);
  (void)ctx_.store().del(k::key(k::kDownload, fid));
  (void)ctx_.store().del(k::key(k::kDownloadMeta, fid));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Files::download_progress(
    const FileId& fid) const {
  const auto it = t_.downloads.find(fid);
  if (it == t_.downloads.end()) return std::nullopt;
  return std::pair{it->second.dl.have_count(), it->second.dl.chunks()};
}

void Files::schedule_downloads(std::uint64_t now) {
  std::vector<std::pair<Id32, envelope::ChunkRequest>> requests;
  for (auto& [fid, e] : t_.downloads) {
    client::DlStat& st = t_.stats[fid];
    std::vector<std::uint32_t> connected;
    for (std::uint32_t s = 0; s < e.peers.size(); ++s) {
      const Id32& peer = e.peers[s];
      if (!ctx_.client().is_connected(peer)) {
        e.dl.remove_source(s);
        st.asked.erase(s);
        continue;
      }
      connected.push_back(s);
      if (is_source(e.dl, s)) continue;
      // The first peer is trusted to have everything until it says otherwise.
      if (s == 0) e.dl.add_source(0);
      const auto asked = st.asked.find(s);
      if (asked != st.asked.end() && now < asked->second + kAvailEvery) continue;
      st.asked[s] = now;
      (void)ctx_.client().send_envelope(peer, Envelope{envelope::AvailRequest{fid}});
    }
    if (!e.dl.leaves() && !connected.empty() &&
        (!st.leaves_asked || now >= *st.leaves_asked + kLeavesEvery)) {
      const std::uint32_t pick = connected[(st.leaves_turn + 1) % connected.size()];
      ++st.leaves_turn;
      st.leaves_asked = now;
      (void)ctx_.client().send_envelope(e.peers[pick], Envelope{envelope::LeavesRequest{fid}});
    }
    e.dl.on_timeout(now);
    std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> by_source;
    for (const files::Download::Request& r : e.dl.next_requests(now)) {
      auto it = std::find_if(by_source.begin(), by_source.end(),
                             [&](const auto& b) { return b.first == r.source; });
      if (it == by_source.end()) it = by_source.insert(by_source.end(), {r.source, {}});
      it->second.push_back(r.index);
    }
    for (auto& [source, indexes] : by_source) {
      requests.emplace_back(e.peers[source], envelope::ChunkRequest{fid, std::move(indexes)});
    }
  }
  for (auto& [peer, req] : requests)
    (void)ctx_.client().send_envelope(peer, Envelope{std::move(req)});
}

// ---- The file tick ----

void Files::file_step(std::uint64_t now) {
  client::FileTables& f = t_;
  const bool open =
      !f.downloads.empty() || now < f.last_activity + kActivityWindow || !f.holds.empty();
  if (!open || now < f.next_step) return;
  f.next_step = now + kStepEvery;
  schedule_downloads(now);
  file_tick(now);
}

std::optional<std::uint64_t> Files::file_deadline() const {
  const client::FileTables& f = t_;
  const std::uint64_t last_pass = ctx_.client().last_pass();
  const bool recent = f.last_activity != 0 && last_pass >= f.last_activity &&
                      last_pass < f.last_activity + kActivityWindow;
  if (f.downloads.empty() && !recent) return std::nullopt;
  return f.next_step;
}

bool Files::file_transfers_active(std::uint64_t now) const {
  return !t_.downloads.empty() || now < t_.last_activity + kActivityWindow;
}

void Files::file_tick(std::uint64_t now) {
  client::FileTables& f = t_;
  for (auto& [fid, e] : f.downloads) download_status(now, fid, e);
  const std::uint64_t now_s = client::unix_now();
  std::vector<FileId> lapsed;
  for (const auto& [fid, h] : f.holds) {
    if (h.expiry <= now_s) lapsed.push_back(fid);
  }
  for (const FileId& fid : lapsed) drop_hold(fid);
  const bool uploading = f.last_upload && now < *f.last_upload + kActivityWindow;
  if (now >= f.next_diag && (!f.downloads.empty() || uploading)) {
    f.next_diag = now + kDiagEvery;
    xfer_diag(now, uploading);
  }
}

void Files::download_status(std::uint64_t now, const FileId& fid, client::DownloadEntry& e) {
  client::DlStat& st = t_.stats[fid];
  const std::uint64_t bytes = e.dl.bytes_have();
  if (st.sample_time && *st.sample_time < now) {
    const double rate = bytes < st.sample_bytes
                            ? 0.0
                            : static_cast<double>(bytes - st.sample_bytes) * 1e6 /
                                  static_cast<double>(now - *st.sample_time);
    st.rate = st.rate == 0 ? rate : 0.3 * rate + 0.7 * st.rate;
  }
  if (bytes != st.sample_bytes || !st.progress_time) st.progress_time = now;
  st.sample_time = now;
  st.sample_bytes = bytes;
  bool connected = false;
  bool heard = false;
  for (const Id32& peer : e.peers) {
    const ConnEntry* c = ctx_.client().conn_for(peer);
    if (c == nullptr) continue;
    connected = true;
    heard = heard || now < c->conn.last_receive() + kStallAfter;
  }
  const bool active = (connected && heard) || now < *st.progress_time + kStallAfter;
  if (!active) st.rate = 0;
  const auto sources =
      std::max<std::uint32_t>(static_cast<std::uint32_t>(e.dl.sources().size()), connected ? 1 : 0);
  ctx_.queue(ClientEvent::FileStatus{fid, bytes, e.dl.manifest().size,
                                     static_cast<std::uint64_t>(st.rate), sources,
                                     !active || !connected});
}

void Files::xfer_diag(std::uint64_t now, bool uploading) {
  client::FileTables& f = t_;
  std::uint64_t received = 0;
  for (const auto& [fid, e] : f.downloads) received += e.dl.received();
  ClientEvent::XferDiag d;
  d.downloads = static_cast<std::uint32_t>(f.downloads.size());
  d.uploads = uploading ? 1 : 0;
  if (f.diag_sample) {
    const auto [t0, down0, up0] = *f.diag_sample;
    const std::uint64_t secs = std::max<std::uint64_t>((now - t0) / kSecond, 1);
    d.down_bps = received > down0 ? (received - down0) / secs : 0;
    d.up_bps = f.upload_bytes > up0 ? (f.upload_bytes - up0) / secs : 0;
  }
  f.diag_sample = {now, received, f.upload_bytes};
  std::optional<std::uint64_t> conn;
  for (const auto& [fid, e] : f.downloads) {
    for (const Id32& peer : e.peers) {
      if (const auto idx = ctx_.client().connection_of(peer); !conn && idx) conn = idx;
    }
  }
  if (!conn && !f.serve.empty()) {
    if (const auto idx = ctx_.client().connection_of(f.serve.front().peer)) conn = idx;
  }
  if (!conn) conn = ctx_.client().any_connection();
  const ConnEntry* c = conn ? ctx_.node().conn_ref(*conn) : nullptr;
  d.path = "none";
  if (c != nullptr) {
    d.path = std::holds_alternative<Path::Direct>(c->conn.path().v) ? "direct" : "relayed";
    d.rtt_ms = c->conn.srtt() / 1000;
    d.cwnd = c->conn.cwnd();
    d.lost = c->conn.stats().packets_lost;
    d.sent = c->conn.stats().packets_sent;
  }
  ctx_.queue(std::move(d));
}

// ---- Holds ----

std::uint64_t Files::held_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [fid, h] : t_.holds) {
    sum = h.manifest.size > UINT64_MAX - sum ? UINT64_MAX : sum + h.manifest.size;
  }
  return sum;
}

void Files::save_hold(const FileId& fid) {
  const auto it = t_.holds.find(fid);
  if (it != t_.holds.end())
    (void)ctx_.store().put(k::key(k::kHold, fid), client::encode_hold(it->second));
}

void Files::drop_hold(const FileId& fid) {
  const auto it = t_.holds.find(fid);
  if (it == t_.holds.end()) return;
  for (std::uint64_t i = 0; i < it->second.chunks(); ++i) {
    if (it->second.has(i)) (void)ctx_.store().del(k::hold_chunk(fid, i));
  }
  (void)ctx_.store().del(k::key(k::kHold, fid));
  t_.holds.erase(it);
}

void Files::load() {
  const std::uint64_t now_s = client::unix_now();
  std::vector<FileId> lapsed;
  for (const std::string& key : ctx_.store().keys(k::kHold)) {
    const std::optional<Bytes> v = ctx_.store().get(key);
    if (!v) continue;
    auto h = client::decode_hold(*v);
    if (!h) continue;
    const FileId fid = h->manifest.id();
    if (h->expiry <= now_s) lapsed.push_back(fid);
    t_.holds.insert_or_assign(fid, std::move(*h));
  }
  for (const FileId& fid : lapsed) drop_hold(fid);
  for (const std::string& key : ctx_.store().keys(k::kDownloadMeta)) {
    const std::optional<Bytes> v = ctx_.store().get(key);
    if (!v) continue;
    auto rec = client::decode_dlmeta(*v);
    if (rec) (void)download_to(rec->manifest, rec->path, rec->peers);
  }
}

// ---- Incoming file-transfer envelopes ----

bool Files::file_access(const FileId& fid, const Id32& sender) {
  (void)restore_share(fid);
  if (t_.shares.contains(fid)) return true;
  const auto h = t_.holds.find(fid);
  return h == t_.holds.end() || sender == h->second.owner || sender == h->second.recipient;
}

std::optional<std::pair<bool, Bytes>> Files::file_avail(const FileId& fid) const {
  const client::FileTables& f = t_;
  if (f.shares.contains(fid)) return std::pair{true, Bytes{}};
  if (const auto d = f.downloads.find(fid);
      d != f.downloads.end() && f.meta.contains(fid) && d->second.dl.leaves()) {
    return std::pair{d->second.dl.complete(), d->second.dl.bitfield()};
  }
  if (const auto h = f.holds.find(fid); h != f.holds.end()) {
    return std::pair{h->second.count == h->second.chunks(), h->second.bitfield};
  }
  return std::nullopt;
}

std::optional<std::vector<Hash>> Files::file_leaves(const FileId& fid) const {
  const client::FileTables& f = t_;
  if (const auto s = f.shares.find(fid); s != f.shares.end()) return s->second.leaves();
  if (const auto d = f.downloads.find(fid); d != f.downloads.end() && d->second.dl.leaves()) {
    return *d->second.dl.leaves();
  }
  if (const auto h = f.holds.find(fid); h != f.holds.end() && h->second.leaves_complete()) {
    return h->second.leaves;
  }
  return std::nullopt;
}

void Files::on_chunk_request(std::uint64_t now, const Id32& sender,
                             const envelope::ChunkRequest& r) {
  // A held blob goes only to its owner and recipient, whatever kind asks for
  // it.
  if (!file_access(r.file_id, sender) || !file_avail(r.file_id)) return;
  bool queued = false;
  for (const std::uint64_t i : r.indexes)
    queued = queue_serve(sender, r.file_id, i, true) || queued;
  if (queued) t_.last_activity = now;
  serve_chunks(now);
}

void Files::on_file_chunk(std::uint64_t now, const Id32& sender, const envelope::Chunk& c) {
  if (t_.downloads.contains(c.file_id)) {
    take_download_chunk(now, sender, c);
  } else if (t_.holds.contains(c.file_id)) {
    take_hold_chunk(now, sender, c);
  }
}

void Files::take_download_chunk(std::uint64_t now, const Id32& sender, const envelope::Chunk& c) {
  client::FileTables& f = t_;
  const FileId fid = c.file_id;
  client::DownloadEntry& e = f.downloads.at(fid);
  const std::optional<std::uint32_t> source = position(e.peers, sender);
  if (!source) return;
  if (e.dl.on_chunk(now, *source, c.index, c.data, c.proof) != files::ChunkOutcome::Accepted)
    return;
  f.last_activity = now;
  const std::uint64_t have = e.dl.have_count();
  if (have % kSaveBitfieldEvery == 0) save_bitfield(fid, e.dl);
  if (const auto m = f.meta.find(fid);
      m != f.meta.end() && (e.dl.complete() || now >= m->second.last_progress + kProgressEvery)) {
    m->second.last_progress = now;
    ctx_.queue(ClientEvent::Progress{fid, have, e.dl.chunks()});
  }
  if (!e.dl.complete()) {
    schedule_downloads(now);
    return;
  }
  const std::vector<Id32> peers = std::move(e.peers);
  for (std::size_t i = 1; i < peers.size(); ++i) {
    (void)ctx_.client().send_envelope(peers[i], Envelope{envelope::HoldRelease{fid}});
  }
  f.stats.erase(fid);
  f.downloads.erase(fid);
  f.meta.erase(fid);
  (void)ctx_.store().del(k::key(k::kDownload, fid));
  (void)ctx_.store().del(k::key(k::kDownloadMeta, fid));
  ctx_.queue(ClientEvent::FileComplete{fid});
}

void Files::take_hold_chunk(std::uint64_t now, const Id32& sender, const envelope::Chunk& c) {
  client::Hold& h = t_.holds.at(c.file_id);
  if (sender != h.owner || c.index >= h.chunks() || !h.leaves_complete() || h.has(c.index)) return;
  if (!crypto::ct_eq(files::leaf_hash(c.index, c.data), h.leaves[c.index])) return;
  if (!ctx_.store().put(k::hold_chunk(c.file_id, c.index), c.data)) return;
  h.bitfield[c.index / 8] |= static_cast<std::uint8_t>(1u << (c.index % 8));
  ++h.count;
  t_.last_activity = now;
  if (h.count != h.chunks() && h.count % kSaveHoldEvery != 0) return;
  save_hold(c.file_id);
  if (auto a = file_avail(c.file_id)) {
    (void)ctx_.client().send_envelope(
        sender, Envelope{envelope::Avail{c.file_id, a->first, std::move(a->second)}});
  }
}

void Files::on_avail_request(const Id32& sender, const envelope::AvailRequest& r) {
  if (!file_access(r.file_id, sender)) return;
  if (auto a = file_avail(r.file_id)) {
    (void)ctx_.client().send_envelope(
        sender, Envelope{envelope::Avail{r.file_id, a->first, std::move(a->second)}});
  }
}

void Files::on_avail(std::uint64_t now, const Id32& sender, const envelope::Avail& a) {
  client::FileTables& f = t_;
  if (const auto d = f.downloads.find(a.file_id); d != f.downloads.end()) {
    if (const auto source = position(d->second.peers, sender)) {
      files::Download& dl = d->second.dl;
      dl.set_avail(*source, a.complete ? std::nullopt : std::optional<ByteView>(a.bitfield));
      if (!dl.leaves())
        (void)ctx_.client().send_envelope(sender, Envelope{envelope::LeavesRequest{a.file_id}});
      schedule_downloads(now);
    }
  }
  const auto hl = f.holders.find(a.file_id);
  if (hl == f.holders.end() || !position(hl->second, sender)) return;
  const auto s = f.shares.find(a.file_id);
  const std::uint64_t total = s == f.shares.end() ? 1 : s->second.manifest().chunks();
  const std::uint64_t chunks = a.complete ? total : client::count_bits(a.bitfield, total);
  ctx_.queue(ClientEvent::BlobHeld{a.file_id, sender, chunks, total});
}

void Files::on_leaves_request(const Id32& sender, const envelope::LeavesRequest& r) {
  if (!file_access(r.file_id, sender)) return;
  if (const auto leaves = file_leaves(r.file_id)) send_leaves(sender, r.file_id, *leaves);
}

void Files::on_leaves(const Id32& sender, const envelope::Leaves& l) {
  client::FileTables& f = t_;
  if (const auto d = f.downloads.find(l.file_id); d != f.downloads.end()) {
    files::Download& dl = d->second.dl;
    client::DlStat& st = f.stats[l.file_id];
    ++st.leaf_messages;
    if (l.offset == 0) st.leaf_acc.clear();
    if (l.offset == st.leaf_acc.size() && l.hashes.size() <= dl.chunks() - l.offset) {
      st.leaf_acc.insert(st.leaf_acc.end(), l.hashes.begin(), l.hashes.end());
    }
    if (st.leaf_acc.size() == dl.chunks()) {
      std::vector<Hash> leaves = std::exchange(st.leaf_acc, {});
      if (!dl.set_leaves(std::move(leaves))) ++st.leaf_rejected;
    }
    return;
  }
  const auto it = f.holds.find(l.file_id);
  if (it == f.holds.end()) return;
  client::Hold& h = it->second;
  if (sender != h.owner || l.offset != h.leaves.size() || l.hashes.size() > h.chunks() - l.offset) {
    return;
  }
  h.leaves.insert(h.leaves.end(), l.hashes.begin(), l.hashes.end());
  if (h.leaves_complete() && !files::leaves_match(h.manifest, h.leaves)) {
    drop_hold(l.file_id);
    return;
  }
  save_hold(l.file_id);
}

void Files::on_hold_offer(const Id32& sender, const envelope::HoldOffer& o) {
  if (!ctx_.config().accept_helpers) return;
  files::Manifest m;
  m.size = o.size;
  m.root = o.root;
  if (m.id() != o.file_id) return;
  if (!ctx_.client().is_contact(sender) || ctx_.client().is_quarantined(sender)) return;
  if (o.size > client::kMaxHeldBytes || held_bytes() > client::kMaxHeldBytes - o.size) return;
  client::FileTables& f = t_;
  if (f.holds.size() >= client::kMaxHolds) return;
  const auto owned = std::count_if(f.holds.begin(), f.holds.end(),
                                   [&](const auto& kv) { return kv.second.owner == sender; });
  if (static_cast<std::size_t>(owned) >= client::kMaxHoldsPerOwner) return;
  if (f.holds.contains(o.file_id)) return;
  client::Hold h;
  h.bitfield.assign(bitfield_len(m.chunks()), 0);
  h.manifest = std::move(m);
  h.owner = sender;
  h.recipient = o.recipient;
  h.expiry = std::min(o.expiry, client::unix_now() + kMaxHoldLife);
  f.holds.emplace(o.file_id, std::move(h));
  save_hold(o.file_id);
}

void Files::on_hold_release(const Id32& sender, const envelope::HoldRelease& r) {
  const auto it = t_.holds.find(r.file_id);
  if (it != t_.holds.end() && (sender == it->second.owner || sender == it->second.recipient)) {
    drop_hold(r.file_id);
  }
}

}  // namespace wxr
