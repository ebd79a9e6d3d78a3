#include "messaging/outbox.h"

#include <algorithm>

#include "base/wire.h"

namespace wxr {
namespace {

constexpr std::string_view kPrefix = "outbox/";
constexpr std::uint8_t kRecordVersion = 0x01;
constexpr std::size_t kMinRecord = 55;

bool open_state(OutState s) { return s == OutState::Queued || s == OutState::Sent; }

std::optional<OutState> state_of(std::uint8_t b) {
  if (b <= 3 || b == 9) return static_cast<OutState>(b);
  return std::nullopt;
}

std::uint64_t backoff_us(std::uint32_t attempts) {
  const std::uint32_t exp = std::min<std::uint32_t>(attempts, 10);
  return std::min(Outbox::kBaseDelayUs << exp, Outbox::kMaxDelayUs);
}

}  // namespace

std::string OutItem::key(const ByteArray<16>& message_id, const ByteArray<32>& peer) {
  return std::string(kPrefix) + hex_lower(message_id) + hex_lower(peer);
}

Bytes OutItem::encode(const OutItem& item) {
  wire::Writer w;
  w.put_u8(kRecordVersion).put(item.message_id).put(item.peer);
  w.put_u8(static_cast<std::uint8_t>(item.state)).put_u32(item.attempts).vbytes(item.envelope);
  return std::move(w).finish();
}

std::optional<OutItem> OutItem::decode(ByteView record) {
  if (record.size() < kMinRecord || record[0] != kRecordVersion) return std::nullopt;
  wire::Reader r(record.subspan(1));
  OutItem item;
  item.message_id = *r.array<16>();
  item.peer = *r.array<32>();
  auto state = state_of(*r.u8());
  if (!state) return std::nullopt;
  item.state = *state;
  item.attempts = *r.u32();
  auto env = r.vbytes(Outbox::kMaxEnvelope);
  if (!env) return std::nullopt;
  item.envelope.assign(env->begin(), env->end());
  return item;
}

Outbox Outbox::load(const Store& store) {
  Outbox box;
  for (const std::string& key : store.keys(kPrefix)) {
    auto value = store.get(key);
    if (!value) continue;
    auto item = OutItem::decode(*value);
    // A record under another item's key would be written back under its own and
    // load twice; treat it as corrupt.
    if (!item || key != OutItem::key(item->message_id, item->peer)) continue;
    Key k{item->message_id, item->peer};
    box.by_peer_[item->peer].insert(item->message_id);
    box.items_.emplace(k, std::move(*item));
  }
  return box;
}

void Outbox::write(Store& store, const OutItem& item) {
  (void)store.put(OutItem::key(item.message_id, item.peer), OutItem::encode(item));
}

std::expected<void, OutboxError> Outbox::enqueue(Store& store, const ByteArray<16>& message_id,
                                                 const ByteArray<32>& peer, ByteView envelope) {
  if (envelope.size() > kMaxEnvelope) return std::unexpected(OutboxError::TooLarge);
  Key k{message_id, peer};
  if (items_.contains(k)) return {};
  OutItem item{Bytes(envelope.begin(), envelope.end()), message_id, peer, 0, 0, OutState::Queued};
  auto st = store.put(OutItem::key(message_id, peer), OutItem::encode(item));
  items_.emplace(k, std::move(item));
  by_peer_[peer].insert(message_id);
  if (!st && st.error() != StoreError::NotDurable) return std::unexpected(OutboxError::NotStored);
  return {};
}

std::vector<Bytes> Outbox::due(Store& store, const ByteArray<32>& peer, std::uint64_t now_us,
                               std::vector<ByteArray<16>>* failed) {
  std::vector<Bytes> out;
  for (OutItem* p : items_of(peer)) {
    OutItem& item = *p;
    if (!open_state(item.state) || item.next_attempt > now_us) continue;
    // Saturating: a stored count near the top must still end in failed.
    if (item.attempts < UINT32_MAX) ++item.attempts;
    if (item.attempts > kMaxSends) {
      item.state = OutState::Failed;
      write(store, item);
      if (failed) failed->push_back(item.message_id);
      continue;
    }
    const std::uint64_t delay = backoff_us(item.attempts);
    item.next_attempt = now_us > UINT64_MAX - delay ? UINT64_MAX : now_us + delay;
    item.state = OutState::Sent;
    write(store, item);
    out.push_back(item.envelope);
  }
  return out;
}

bool Outbox::advance(Store& store, const ByteArray<16>& message_id, const ByteArray<32>& peer,
                     OutState state) {
  auto it = items_.find(Key{message_id, peer});
  if (it == items_.end()) return false;
  OutItem& item = it->second;
  if (item.state == OutState::Failed || state <= item.state) return false;
  item.state = state;
  write(store, item);
  return true;
}

void Outbox::reset_backoff(const ByteArray<32>& peer) {
  for (OutItem* item : items_of(peer)) item->next_attempt = 0;
}

std::optional<std::uint64_t> Outbox::next_retry() const {
  std::optional<std::uint64_t> best;
  for (const auto& [k, item] : items_) {
    if (!open_state(item.state) || item.next_attempt == 0) continue;
    if (!best || item.next_attempt < *best) best = item.next_attempt;
  }
  return best;
}

std::vector<std::pair<ByteArray<16>, Bytes>> Outbox::pending_for(const ByteArray<32>& peer) const {
  std::vector<std::pair<ByteArray<16>, Bytes>> out;
  const auto ids = by_peer_.find(peer);
  if (ids == by_peer_.end()) return out;
  for (const ByteArray<16>& mid : ids->second) {
    const OutItem& item = items_.at(Key{mid, peer});
    if (open_state(item.state)) out.emplace_back(mid, item.envelope);
  }
  return out;
}

// In message-id order, as the items map orders one peer's items.
std::vector<OutItem*> Outbox::items_of(const ByteArray<32>& peer) {
  std::vector<OutItem*> out;
  const auto ids = by_peer_.find(peer);
  if (ids == by_peer_.end()) return out;
  out.reserve(ids->second.size());
  for (const ByteArray<16>& mid : ids->second) out.push_back(&items_.at(Key{mid, peer}));
  return out;
}

std::optional<OutState> Outbox::summary(const ByteArray<16>& message_id) const {
  std::optional<OutState> least;
  for (auto it = items_.lower_bound(Key{message_id, {}});
       it != items_.end() && it->first.first == message_id; ++it) {
    const OutState s = it->second.state;
    if (s == OutState::Failed) return OutState::Failed;
    if (!least || s < *least) least = s;
  }
  return least;
}

const OutItem* Outbox::find(const ByteArray<16>& message_id, const ByteArray<32>& peer) const {
  auto it = items_.find(Key{message_id, peer});
  return it == items_.end() ? nullptr : &it->second;
}

}  // namespace wxr
