#include "messaging/channel_store.h"

#include <algorithm>
#include <set>

#include "base/hex.h"

namespace wxr::channel {
namespace {

constexpr std::string_view kMagic = "WXCH";
constexpr std::uint8_t kStateVersion = 1;
constexpr std::size_t kMaxInviteBytes = 1 + 16 + 32 + 32 + 2 + kMaxInviteName;
constexpr std::size_t kMaxAdminBytes = 25 + 255 * 32 + 64;

wire::Result<bool> read_flag(wire::Reader& r) {
  auto b = r.u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(WireError::Malformed);
  return *b == 1;
}

std::optional<std::uint64_t> parse_hex64(std::string_view s) {
  const auto be = hex_array<8>(s, HexCase::Lower);
  if (!be) return std::nullopt;
  std::uint64_t v = 0;
  for (const std::uint8_t b : *be) v = v << 8 | b;
  return v;
}

std::string hex64(std::uint64_t v) {
  ByteArray<8> b;
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = v & 0xff;
  return hex_lower(b);
}

// Held seqs recorded in the store under the channel's post prefix.
std::set<std::uint64_t> stored_seqs(const Store& store, const ChannelId& id) {
  const std::string prefix = post_key(id, std::nullopt);
  std::set<std::uint64_t> out;
  for (const std::string& k : store.keys(prefix)) {
    if (auto seq = parse_hex64(std::string_view(k).substr(prefix.size()))) out.insert(*seq);
  }
  return out;
}

wire::Result<Channel::Saved> read_saved(wire::Reader& r) {
  Channel::Saved s;
  auto read = read_flag(r);
  if (!read) return std::unexpected(read.error());
  s.read = *read;
  auto fanout = r.u64(), daily = r.u64();
  auto hourly = r.u32();
  auto hour = r.u64();
  auto hour_posts = r.u32();
  auto day = r.u64(), day_bytes = r.u64(), total = r.u64();
  auto floor = r.u64(), seen_floor = r.u64();
  if (!fanout || !daily || !hourly || !hour || !hour_posts || !day || !day_bytes || !total ||
      !floor || !seen_floor) {
    return std::unexpected(WireError::Truncated);
  }
  s.limits = {*fanout, *daily, *hourly};
  s.counters = {*hour, *hour_posts, *day, *day_bytes, *total};
  s.floor = *floor;
  s.seen_floor = *seen_floor;
  auto evicted = read_flag(r);
  if (!evicted) return std::unexpected(evicted.error());
  s.evicted_any = *evicted;
  auto rng = r.u64(), next_seq = r.u64();
  if (!rng || !next_seq) return std::unexpected(WireError::Truncated);
  s.rng = *rng;
  s.next_seq = *next_seq;
  auto count = r.varint();
  if (!count) return std::unexpected(count.error());
  auto keys = wire::read_list<Key>(r, *count, kMaxNeighbours,
                                   [](wire::Reader& rr) { return rr.array<32>(); });
  if (!keys) return std::unexpected(keys.error());
  s.neighbours = std::move(*keys);
  return s;
}

}  // namespace

std::string state_key(const ChannelId& id) { return std::string(kStatePrefix) + hex_lower(id); }

std::string post_key(const ChannelId& id, std::optional<std::uint64_t> seq) {
  std::string k = std::string(kPostPrefix) + hex_lower(id) + "/";
  if (seq) k += hex64(*seq);
  return k;
}

Bytes encode_state(const Channel& c) {
  wire::Writer w;
  w.put(as_bytes(kMagic)).put_u8(kStateVersion);
  w.vbytes(c.invite().encode()).vbytes(c.admins().encode()).put_u8(c.read() ? 1 : 0);
  const RelayLimits& l = c.limits();
  w.put_u64(l.fanout).put_u64(l.daily_bytes).put_u32(l.hourly_posts);
  const RelayCounters& n = c.counters();
  w.put_u64(n.hour).put_u32(n.hour_posts).put_u64(n.day).put_u64(n.day_bytes).put_u64(n.total);
  w.put_u64(c.floor()).put_u64(c.seen_floor()).put_u8(c.evicted_any() ? 1 : 0);
  w.put_u64(c.rng_state()).put_u64(c.next_seq());
  w.varint(c.neighbours().size());
  for (const Key& k : c.neighbours()) w.put(k);
  return std::move(w).finish();
}

wire::Result<StateRecord> decode_state(ByteView in) {
  wire::Reader r(in);
  auto magic = r.bytes(kMagic.size());
  if (!magic) return std::unexpected(magic.error());
  if (!std::equal(magic->begin(), magic->end(), kMagic.begin())) {
    return std::unexpected(WireError::Malformed);
  }
  auto version = r.u8();
  if (!version) return std::unexpected(version.error());
  if (*version != kStateVersion) return std::unexpected(WireError::Malformed);
  auto inv_bytes = r.vbytes(kMaxInviteBytes);
  if (!inv_bytes) return std::unexpected(inv_bytes.error());
  auto adm_bytes = r.vbytes(kMaxAdminBytes);
  if (!adm_bytes) return std::unexpected(adm_bytes.error());
  auto invite = ChannelInvite::decode(*inv_bytes);
  auto admins = AdminList::decode(*adm_bytes);
  if (!invite || !admins) return std::unexpected(WireError::Malformed);
  auto saved = read_saved(r);
  if (!saved) return std::unexpected(saved.error());
  return StateRecord{std::move(*invite), std::move(*admins), std::move(*saved)};
}

StoreStatus save(Store& store, const Channel& c) {
  const std::set<std::uint64_t> stored = stored_seqs(store, c.id());
  for (const HeldPost& h : c.posts()) {
    if (stored.contains(h.seq)) continue;
    if (auto st = store.put(post_key(c.id(), h.seq), h.post.encode()); !st) return st;
  }
  if (auto st = store.put(state_key(c.id()), encode_state(c)); !st) return st;
  std::set<std::uint64_t> held;
  for (const HeldPost& h : c.posts()) held.insert(h.seq);
  for (std::uint64_t seq : stored) {
    if (held.contains(seq)) continue;
    if (auto st = store.del(post_key(c.id(), seq)); !st) return st;
  }
  return {};
}

std::optional<Channel> load(const Store& store, const ChannelId& id) {
  std::optional<Bytes> raw = store.get(state_key(id));
  if (!raw) return std::nullopt;
  auto rec = decode_state(*raw);
  if (!rec || rec->invite.id != id) return std::nullopt;
  const std::string prefix = post_key(id, std::nullopt);
  std::vector<HeldPost> posts;
  for (const std::string& k : store.keys(prefix)) {  // ascending, so arrival order
    auto seq = parse_hex64(std::string_view(k).substr(prefix.size()));
    std::optional<Bytes> bytes = seq ? store.get(k) : std::nullopt;
    if (!bytes) continue;
    auto post = Post::decode(*bytes);
    if (!post || post->channel != id) continue;
    posts.push_back(HeldPost{post->id(), std::move(*post), *seq});
  }
  // A crash between the post writes and the removals can leave more than fit.
  if (posts.size() > kMaxPosts) posts.erase(posts.begin(), posts.end() - kMaxPosts);
  return Channel::restore(std::move(rec->invite), rec->admins, rec->saved, std::move(posts));
}

std::vector<Channel> load_all(const Store& store) {
  std::vector<Channel> out;
  for (const std::string& k : store.keys(kStatePrefix)) {
    const std::string_view hex = std::string_view(k).substr(kStatePrefix.size());
    if (hex.size() != 32) continue;
    std::optional<Bytes> raw = store.get(k);
    if (!raw) continue;
    auto rec = decode_state(*raw);
    if (!rec || hex_lower(rec->invite.id) != hex) continue;
    if (auto c = load(store, rec->invite.id)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace wxr::channel
