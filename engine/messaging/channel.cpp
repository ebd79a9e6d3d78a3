#include "messaging/channel.h"

#include <algorithm>
#include <cstring>

#include "keys/blake3.h"
#include "store/store.h"

namespace wxr::channel {
namespace {

// A varint length in its shortest form, at most max.
wire::Result<std::uint64_t> read_len(wire::Reader& r, std::uint64_t max) {
  const std::size_t start = r.position();
  auto len = r.varint();
  if (!len) return len;
  if (r.position() - start != wire::varint_len(*len)) return std::unexpected(WireError::Malformed);
  if (*len > max) return std::unexpected(WireError::Invalid);
  return len;
}

wire::Result<ByteView> read_string(wire::Reader& r, std::uint64_t max) {
  auto len = read_len(r, max);
  if (!len) return std::unexpected(len.error());
  return r.bytes(static_cast<std::size_t>(*len));
}

Bytes post_ad(const Post& p) {
  wire::Writer w;
  w.put(p.channel).put(p.author).put_u64(p.time);
  return std::move(w).finish();
}

crypto::AeadKey post_key(const Secret<32>& read_key) {
  return crypto::AeadKey(false, blake3::derive_key(kReadContext, read_key.view()));
}

std::size_t utf8_char_len(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

std::uint64_t seed_from(const ChannelId& id) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | id[static_cast<std::size_t>(i)];
  return x | 1;
}

}  // namespace

std::string cut_name(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  const std::string clean = store::utf8_lossy(as_bytes(text));
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < clean.size(); ++chars) {
    const std::size_t n = utf8_char_len(static_cast<std::uint8_t>(clean[pos]));
    if (pos + n > max_bytes) break;
    pos += n;
  }
  return clean.substr(0, pos);
}

// ---- ChannelInvite ----

Bytes ChannelInvite::encode() const {
  wire::Writer w;
  w.put_u8(kInviteVersion).put(id).put(owner).put(read_key.view()).vbytes(as_bytes(name));
  return std::move(w).finish();
}

wire::Result<ChannelInvite> ChannelInvite::decode(ByteView in) {
  if (in.empty()) return std::unexpected(WireError::Truncated);
  if (in[0] != kInviteVersion) return std::unexpected(WireError::Malformed);
  if (in.size() <= 80) return std::unexpected(WireError::Truncated);
  wire::Reader r(in.subspan(1));
  ChannelInvite inv;
  inv.id = *r.array<16>();
  inv.owner = *r.array<32>();
  inv.read_key = Secret<32>(*r.array<32>());
  auto name = read_string(r, kMaxInviteName);
  if (!name) return std::unexpected(name.error());
  if (!store::is_utf8(*name)) return std::unexpected(WireError::Malformed);
  inv.name.assign(name->begin(), name->end());
  return inv;
}

ChannelInvite ChannelInvite::clone() const {
  return ChannelInvite{name, id, owner, read_key.clone()};
}

// ---- AdminList ----

std::optional<AdminList> AdminList::sign(const crypto::Identity& owner, const ChannelId& channel,
                                         std::uint64_t version, std::vector<Key> keys) {
  if (keys.size() > kMaxAdmins) return std::nullopt;
  AdminList list{channel, version, std::move(keys), {}};
  list.signature = owner.sign(list.signed_bytes());
  return list;
}

AdminList AdminList::empty(const ChannelId& channel) { return AdminList{channel, 0, {}, {}}; }

Bytes AdminList::signed_bytes() const {
  wire::Writer w;
  w.put(as_bytes(kAdminsLabel)).put(channel).put_u64(version);
  w.put_u8(static_cast<std::uint8_t>(admins.size()));
  for (const Key& k : admins) w.put(k);
  return std::move(w).finish();
}

Bytes AdminList::encode() const {
  wire::Writer w;
  w.put(channel).put_u64(version).put_u8(static_cast<std::uint8_t>(admins.size()));
  for (const Key& k : admins) w.put(k);
  w.put(signature);
  return std::move(w).finish();
}

wire::Result<AdminList> AdminList::decode(ByteView in) {
  if (in.size() < 25) return std::unexpected(WireError::Truncated);
  wire::Reader r(in);
  AdminList list;
  list.channel = *r.array<16>();
  list.version = *r.u64();
  const std::uint8_t count = *r.u8();
  if (r.remaining() < std::size_t{count} * 32 + 64) return std::unexpected(WireError::Truncated);
  list.admins.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) list.admins.push_back(*r.array<32>());
  list.signature = *r.array<64>();
  return list;
}

bool AdminList::verify(const Key& owner) const {
  if (admins.size() > kMaxAdmins) return false;
  return crypto::verify(owner, signed_bytes(), signature);
}

// ---- Post ----

std::optional<Post> Post::create(const ChannelInvite& channel, const crypto::Identity& author,
                                 std::uint64_t time, ByteView body) {
  return create_with_nonce(channel, author, time, crypto::random_u64(), body);
}

std::optional<Post> Post::create_with_nonce(const ChannelInvite& channel,
                                            const crypto::Identity& author, std::uint64_t time,
                                            std::uint64_t nonce, ByteView body) {
  if (body.size() > kMaxBody) return std::nullopt;
  Post p{channel.id, author.public_key(), time, nonce, {}, {}};
  p.ciphertext = post_key(channel.read_key).seal(nonce, post_ad(p), body);
  p.signature = author.sign(p.signed_bytes());
  return p;
}

Bytes Post::signed_bytes() const {
  wire::Writer w;
  w.put(as_bytes(kPostLabel)).put(channel).put(author).put_u64(time).put_u64(nonce);
  w.vbytes(ciphertext);
  return std::move(w).finish();
}

Bytes Post::encode() const {
  wire::Writer w;
  w.put(channel).put(author).put_u64(time).put_u64(nonce).vbytes(ciphertext).put(signature);
  return std::move(w).finish();
}

wire::Result<Post> Post::decode(ByteView in) {
  if (in.size() < 64) return std::unexpected(WireError::Truncated);
  wire::Reader r(in);
  Post p;
  p.channel = *r.array<16>();
  p.author = *r.array<32>();
  p.time = *r.u64();
  p.nonce = *r.u64();
  auto ct = read_string(r, kMaxWireCiphertext);
  if (!ct) return std::unexpected(ct.error());
  auto sig = r.array<64>();
  if (!sig) return std::unexpected(sig.error());
  p.ciphertext.assign(ct->begin(), ct->end());
  p.signature = *sig;
  return p;
}

PostId Post::id() const {
  const ByteArray<32> h = blake3::hash(encode());
  PostId id;
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

std::optional<Bytes> Post::open(const Secret<32>& read_key) const {
  return post_key(read_key).open(nonce, post_ad(*this), ciphertext);
}

bool Post::sig_ok() const {
  if (ciphertext.size() > kMaxCiphertext) return false;
  return crypto::verify(author, signed_bytes(), signature);
}

// ---- Channel ----

std::string_view to_string(ReceiveError e) {
  switch (e) {
    case ReceiveError::Duplicate:
      return "Duplicate";
    case ReceiveError::Forged:
      return "Forged";
    case ReceiveError::NotAdmin:
      return "NotAdmin";
    case ReceiveError::WrongChannel:
      return "WrongChannel";
    case ReceiveError::TooNew:
      return "TooNew";
  }
  return "Unknown";
}

std::size_t Channel::IdHash::operator()(const PostId& id) const noexcept {
  std::size_t h;
  std::memcpy(&h, id.data(), sizeof h);  // ids are hash output already
  return h;
}

Channel::Channel(ChannelInvite invite, AdminList admins, bool read, RelayLimits limits)
    : invite_(std::move(invite)),
      admins_(std::move(admins)),
      read_(read),
      limits_(limits),
      rng_(seed_from(invite_.id)) {}

Channel Channel::create(const crypto::Identity& owner, std::string_view name) {
  wire::Writer w;
  w.put(owner.public_key()).put(crypto::random_bytes<16>());
  const ByteArray<32> h = blake3::hash(w.bytes());
  ChannelInvite inv;
  std::copy_n(h.begin(), inv.id.size(), inv.id.begin());
  inv.owner = owner.public_key();
  inv.read_key = crypto::random_secret<32>();
  inv.name = cut_name(name, kNameChars, kMaxInviteName);
  AdminList admins = *AdminList::sign(owner, inv.id, 1, {owner.public_key()});
  return join(std::move(inv), admins, true, RelayLimits{});
}

Channel Channel::join(ChannelInvite invite, const AdminList& admins, bool read,
                      RelayLimits limits) {
  const bool trusted = admins.channel == invite.id && admins.verify(invite.owner);
  // A name no invite decoder takes would make the saved channel unreadable.
  invite.name = cut_name(invite.name, invite.name.size(), kMaxInviteName);
  AdminList held = trusted ? admins : AdminList::empty(invite.id);
  return Channel(std::move(invite), std::move(held), read, limits);
}

Channel Channel::restore(ChannelInvite invite, AdminList admins, const Saved& s,
                         std::vector<HeldPost> posts) {
  Channel c = join(std::move(invite), admins, s.read, s.limits);
  c.counters_ = s.counters;
  c.floor_ = s.floor;
  c.seen_floor_ = s.seen_floor;
  c.evicted_any_ = s.evicted_any;
  // Ids of evicted posts are not kept, so one stamped exactly at the floor could
  // come back; after a reopen the floor itself is refused too.
  if (c.evicted_any_) c.seen_floor_ = std::max(c.seen_floor_, c.floor_ + 1);
  if (s.rng != 0) c.rng_ = s.rng;
  c.next_seq_ = s.next_seq;
  c.set_neighbours(s.neighbours);
  for (HeldPost& h : posts) {
    if (h.post.channel != c.id() || c.posts_.size() >= kMaxPosts) continue;
    if (!c.seen_.insert(h.id).second) continue;
    c.seen_order_.push_back({h.id, h.post.time});
    c.next_seq_ = std::max(c.next_seq_, h.seq + 1);
    c.posts_.push_back(std::move(h));
  }
  return c;
}

bool Channel::is_admin(const Key& key) const {
  if (key == invite_.owner) return true;
  return std::find(admins_.admins.begin(), admins_.admins.end(), key) != admins_.admins.end();
}

bool Channel::update_admins(const AdminList& list) {
  if (list.channel != invite_.id || list.version <= admins_.version) return false;
  if (!list.verify(invite_.owner)) return false;
  admins_ = list;
  return true;
}

bool Channel::set_neighbours(std::vector<Key> keys) {
  if (keys.size() > kMaxNeighbours) return false;
  neighbours_ = std::move(keys);
  return true;
}

std::optional<Published> Channel::publish(const crypto::Identity& author, std::uint64_t time,
                                          ByteView body) {
  if (!is_admin(author.public_key())) return std::nullopt;
  std::optional<Post> post = Post::create(invite_, author, time, body);
  if (!post) return std::nullopt;
  auto got = receive(*post, std::nullopt, time);
  if (!got) return std::nullopt;
  return Published{std::move(*post), std::move(got->forward_to)};
}

std::expected<Received, ReceiveError> Channel::receive(const Post& post,
                                                       const std::optional<Key>& from,
                                                       std::uint64_t now) {
  if (post.channel != invite_.id) return std::unexpected(ReceiveError::WrongChannel);
  const PostId id = post.id();
  if (seen_.contains(id) || post.time < floor_ || post.time < seen_floor_) {
    return std::unexpected(ReceiveError::Duplicate);
  }
  if (now <= UINT64_MAX - kMaxAheadMs && post.time > now + kMaxAheadMs) {
    return std::unexpected(ReceiveError::TooNew);
  }
  if (!post.sig_ok()) return std::unexpected(ReceiveError::Forged);
  if (!is_admin(post.author)) return std::unexpected(ReceiveError::NotAdmin);

  remember(id, post.time);
  Received out;
  out.id = id;
  if (read_) out.body = post.open(invite_.read_key);
  hold(id, post);
  roll_windows(now);
  out.forward_to = forward(post, from);
  return out;
}

void Channel::remember(const PostId& id, std::uint64_t time) {
  if (!seen_.insert(id).second) return;
  seen_order_.push_back({id, time});
  while (seen_order_.size() > kMaxSeen) {
    const SeenEntry& old = seen_order_.front();
    seen_.erase(old.id);
    if (old.time != UINT64_MAX) seen_floor_ = std::max(seen_floor_, old.time + 1);
    seen_order_.pop_front();
  }
}

void Channel::hold(const PostId& id, const Post& post) {
  posts_.push_back(HeldPost{id, post, next_seq_++});
  while (posts_.size() > kMaxPosts) {
    floor_ = std::max(floor_, posts_.front().post.time);
    evicted_any_ = true;
    posts_.pop_front();
  }
}

void Channel::roll_windows(std::uint64_t now) {
  if (now / kHourMs != counters_.hour) {
    counters_.hour = now / kHourMs;
    counters_.hour_posts = 0;
  }
  if (now / kDayMs != counters_.day) {
    counters_.day = now / kDayMs;
    counters_.day_bytes = 0;
  }
}

std::vector<Key> Channel::forward(const Post& post, const std::optional<Key>& from) {
  if (!from) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(limits_.fanout, kOwnFanoutFloor), neighbours_.size()));
    return pick(neighbours_, n);
  }
  if (counters_.hour_posts >= limits_.hourly_posts) return {};
  std::vector<Key> others;
  others.reserve(neighbours_.size());
  for (const Key& k : neighbours_) {
    if (k != *from) others.push_back(k);
  }
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(limits_.fanout, others.size()));
  // The budget is checked against every copy sent, so the day never ends above it.
  const std::uint64_t len = post.ciphertext.size();
  const std::uint64_t room =
      counters_.day_bytes > limits_.daily_bytes ? 0 : limits_.daily_bytes - counters_.day_bytes;
  if (len > room || (len != 0 && n > room / len)) return {};
  std::vector<Key> chosen = pick(std::move(others), n);
  counters_.hour_posts += 1;
  counters_.day_bytes += chosen.size() * len;
  counters_.total += chosen.size();
  return chosen;
}

std::vector<Key> Channel::pick(std::vector<Key> candidates, std::size_t n) {
  std::vector<Key> chosen;
  chosen.reserve(n);
  while (chosen.size() < n && !candidates.empty()) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    const std::size_t at = static_cast<std::size_t>(rng_ % candidates.size());
    chosen.push_back(candidates[at]);
    candidates[at] = candidates.back();
    candidates.pop_back();
  }
  return chosen;
}

std::vector<PostId> Channel::digest(std::size_t n) const {
  std::vector<PostId> out;
  for (auto it = posts_.rbegin(); it != posts_.rend() && out.size() < n; ++it) {
    out.push_back(it->id);
  }
  return out;
}

std::vector<Post> Channel::missing_for(std::span<const PostId> theirs, std::size_t n) const {
  std::vector<PostId> sorted(theirs.begin(), theirs.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<Post> out;
  for (auto it = posts_.rbegin(); it != posts_.rend() && out.size() < n; ++it) {
    if (!std::binary_search(sorted.begin(), sorted.end(), it->id)) out.push_back(it->post);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace wxr::channel
