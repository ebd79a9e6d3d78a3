#include "mesh/drop.h"

#include <algorithm>

#include "base/utf8.h"
#include "base/wire.h"
#include "keys/blake3.h"
#include "mesh/event.h"

namespace wxr::mesh {

namespace {

constexpr std::string_view kOfferMagic = "WXD1";
constexpr std::string_view kAcceptMagic = "WXA1";
constexpr std::string_view kKeyLabel = "wxr-mesh/v1/drop";
constexpr std::size_t kAcceptLen = 4 + 16 + 32;
constexpr std::size_t kTextMax = 255;
constexpr std::size_t kAeadTag = 16;

bool has_magic(ByteView b, std::string_view magic) {
  return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
}

// The longest prefix of at most 255 bytes that does not cut a character.
std::string_view wire_text(std::string_view s) {
  if (s.size() <= kTextMax) return s;
  std::size_t n = kTextMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::optional<std::string> read_text(wire::Reader& r, std::size_t max_chars) {
  const auto len = r.u8();
  if (!len) return std::nullopt;
  const auto bytes = r.bytes(*len);
  if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
  return clean(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
               max_chars);
}

bool valid_size(std::uint64_t size) { return size >= 1 && size <= kMaxDropSize; }

std::uint32_t chunks_of(std::uint64_t size) {
  return static_cast<std::uint32_t>((size + kDropChunk - 1) / kDropChunk);
}

// Every chunk is full but the last, which holds the rest of the file.
std::size_t expected_len(std::uint64_t size, std::uint32_t index) {
  const std::uint64_t start = std::uint64_t{index} * kDropChunk;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kDropChunk, size - start));
}

ByteArray<12> chunk_nonce(std::uint32_t index) {
  ByteArray<12> n{};
  for (int i = 0; i < 4; ++i) n[8 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
  return n;
}

crypto::DhSecret fresh_dh() {
  Secret<32> s;
  fill_random(s.span());
  return crypto::DhSecret(std::move(s));
}

// t + age <= now, without overflow.
bool aged(std::uint64_t t, std::uint64_t age, std::uint64_t now) {
  return t <= now && now - t >= age;
}

}  // namespace

std::uint32_t DropOffer::chunk_count() const { return chunks_of(size); }

Bytes DropOffer::encode() const {
  wire::Writer w;
  w.put(as_bytes(kOfferMagic)).put(id).put(sender_key).put_u64(size).put_u64(created_ms);
  for (std::string_view s :
       {std::string_view(from), std::string_view(file_name), std::string_view(mime)}) {
    const std::string_view t = wire_text(s);
    w.put_u8(static_cast<std::uint8_t>(t.size())).put(as_bytes(t));
  }
  return std::move(w).finish();
}

std::optional<DropOffer> DropOffer::decode(ByteView record) {
  if (record.size() < kFixed || !has_magic(record, kOfferMagic)) return std::nullopt;
  wire::Reader r(record.subspan(kOfferMagic.size()));
  DropOffer o;
  o.id = *r.array<16>();
  o.sender_key = *r.array<32>();
  o.size = *r.u64();
  o.created_ms = *r.u64();
  auto from = read_text(r, kMaxFrom);
  if (!from) return std::nullopt;
  auto file_name = read_text(r, kMaxFileName);
  if (!file_name) return std::nullopt;
  auto mime = read_text(r, kMaxMime);
  if (!mime || !valid_size(o.size)) return std::nullopt;
  o.from = std::move(*from);
  o.file_name = std::move(*file_name);
  o.mime = std::move(*mime);
  return o;
}

Secret<32> drop_key(const Secret<32>& shared, const Id16& id, const ByteArray<32>& sender_public,
                    const ByteArray<32>& receiver_public) {
  wire::Writer w;
  w.buffer().reserve(kKeyLabel.size() + 16 + 64);
  w.put(as_bytes(kKeyLabel)).put(id).put(sender_public).put(receiver_public);
  return Secret<32>(blake3::keyed_hash(shared, w.bytes()));
}

// --- sender ---------------------------------------------------------------------------

std::optional<DropSender> DropSender::create(std::string_view from, std::string_view file_name,
                                             std::uint64_t size, std::string_view mime,
                                             std::uint64_t now_ms) {
  if (!valid_size(size)) return std::nullopt;
  DropOffer offer;
  crypto::DhSecret secret = fresh_dh();
  offer.id = random<16>();
  offer.sender_key = secret.public_key();
  offer.from = clean(from, DropOffer::kMaxFrom);
  offer.file_name = clean(file_name, DropOffer::kMaxFileName);
  offer.mime = clean(mime, DropOffer::kMaxMime);
  offer.size = size;
  offer.created_ms = now_ms;
  return DropSender(std::move(offer), std::move(secret));
}

std::optional<std::string> DropSender::on_accept(ByteView record) {
  if (record.size() < 20 || !has_magic(record, kAcceptMagic) ||
      !std::equal(offer_.id.begin(), offer_.id.end(), record.begin() + 4)) {
    return std::nullopt;
  }
  if (record.size() < kAcceptLen || accepted_) return std::nullopt;
  ByteArray<32> theirs;
  std::copy(record.begin() + 20, record.begin() + kAcceptLen, theirs.begin());
  const std::optional<Secret<32>> shared = secret_.dh(theirs);
  if (!shared) return std::nullopt;
  key_ = drop_key(*shared, offer_.id, offer_.sender_key, theirs);
  accepted_ = true;
  secret_ = crypto::DhSecret(Secret<32>{});  // one accept per drop: the key is spent
  return match_code(key_);
}

std::optional<Bytes> DropSender::chunk(std::uint32_t index, ByteView bytes) const {
  if (!accepted_ || bytes.size() > kDropChunk || index >= offer_.chunk_count()) {
    return std::nullopt;
  }
  wire::Writer w;
  w.buffer().reserve(4 + bytes.size() + kAeadTag);
  w.put_u32(index).put(seal(key_, chunk_nonce(index), offer_.id, bytes));
  return std::move(w).finish();
}

// --- receiver -------------------------------------------------------------------------

const DropOffer* DropReceiver::pending_offer(const Id16& id) const {
  const auto it = offers_.find(id);
  return it == offers_.end() ? nullptr : &it->second.offer;
}

Verdict DropReceiver::on_offer(ByteView record, const ByteArray<32>& link, std::uint64_t now_ms) {
  if (!enabled) return Verdict::Busy;
  std::optional<DropOffer> offer = DropOffer::decode(record);
  if (!offer) return Verdict::Invalid;
  std::erase_if(offers_,
                [&](const auto& kv) { return aged(kv.second.arrived, kOfferLifeMs, now_ms); });
  expire(now_ms);

  std::deque<std::uint64_t>& times = recent_[link];
  while (!times.empty() && aged(times.front(), kLinkWindowMs, now_ms)) times.pop_front();
  if (times.size() >= kPerLink) return Verdict::Spam;
  times.push_back(now_ms);
  if (offers_.size() >= kMaxPending) return Verdict::Busy;
  const Id16 id = offer->id;
  offers_.insert_or_assign(id, Pending{std::move(*offer), now_ms});
  return Verdict::Ask;
}

std::optional<DropReceiver::Accepted> DropReceiver::accept(const Id16& id, std::uint64_t now_ms) {
  const auto it = offers_.find(id);
  if (it == offers_.end()) return std::nullopt;
  Pending pending = std::move(it->second);
  offers_.erase(it);
  if (aged(pending.arrived, kOfferLifeMs, now_ms)) return std::nullopt;

  const crypto::DhSecret mine = fresh_dh();
  const ByteArray<32> ours = mine.public_key();
  const std::optional<Secret<32>> shared = mine.dh(pending.offer.sender_key);
  if (!shared) return std::nullopt;
  Secret<32> key = drop_key(*shared, id, pending.offer.sender_key, ours);
  Accepted out{{}, match_code(key)};
  wire::Writer w;
  w.put(as_bytes(kAcceptMagic)).put(id).put(ours);
  out.record = std::move(w).finish();

  expire(now_ms);
  const std::size_t words = (pending.offer.chunk_count() + 63) / 64;
  active_.insert_or_assign(id, Active{std::move(key), std::move(pending.offer), now_ms, 0,
                                      std::vector<std::uint64_t>(words, 0)});
  return out;
}

std::optional<DropReceiver::Chunk> DropReceiver::on_chunk(const Id16& id, ByteView record) {
  const auto it = active_.find(id);
  if (it == active_.end() || record.size() < 4) return std::nullopt;
  Active& a = it->second;
  const std::uint32_t index = *wire::Reader(record).u32();
  if (index >= a.offer.chunk_count()) return std::nullopt;
  // A short chunk would leave a hole that a complete drop reports as file data.
  if (record.size() != 4 + expected_len(a.offer.size, index) + kAeadTag) return std::nullopt;
  auto plain = crypto::chacha_open(a.key, chunk_nonce(index), id, record.subspan(4));
  if (!plain) return std::nullopt;
  std::uint64_t& word = a.seen[index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if ((word & bit) == 0) {
    word |= bit;
    ++a.received;
  }
  return Chunk{index, std::move(*plain)};
}

std::optional<DropReceiver::Progress> DropReceiver::finish(const Id16& id) {
  const auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  const Progress p{it->second.offer.size, it->second.received >= it->second.offer.chunk_count()};
  if (p.complete) active_.erase(it);
  return p;
}

void DropReceiver::expire(std::uint64_t now_ms) {
  std::erase_if(active_,
                [&](const auto& kv) { return aged(kv.second.accepted_at, kActiveLifeMs, now_ms); });
  for (auto it = recent_.begin(); it != recent_.end();) {
    auto& times = it->second;
    while (!times.empty() && aged(times.front(), kLinkWindowMs, now_ms)) {
      times.pop_front();
    }
    it = times.empty() ? recent_.erase(it) : std::next(it);
  }
}

}  // namespace wxr::mesh
