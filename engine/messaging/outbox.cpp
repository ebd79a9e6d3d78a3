#include "messaging/outbox.h"

#include <algorithm>

#include "base/wire.h"

namespace wxr {
namespace {

constexpr std::string_view kPrefix = "outbox/";
constexpr std::string_view kDonePrefix = "outdone/";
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

// A settled record's state: one byte, delivered, read or failed.
std::optional<OutState> decode_settled(const std::optional<Bytes>& value) {
  if (!value || value->size() != 1) return std::nullopt;
  const auto s = state_of((*value)[0]);
  if (!s || open_state(*s)) return std::nullopt;
  return s;
}

}  // namespace

std::string OutItem::key(const ByteArray<16>& message_id, const ByteArray<32>& peer) {
  return std::string(kPrefix) + hex_lower(message_id) + hex_lower(peer);
}

std::string OutItem::done_key(const ByteArray<16>& message_id, const ByteArray<32>& peer) {
  return std::string(kDonePrefix) + hex_lower(message_id) + hex_lower(peer);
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

Outbox Outbox::load(Store& store) {
  Outbox box;
  for (const std::string& key : store.keys(kPrefix)) {
    auto value = store.get(key);
    if (!value) continue;
    auto item = OutItem::decode(*value);
    // A record under another item's key would be written back under its own and
    // load twice; treat it as corrupt.
    if (!item || key != OutItem::key(item->message_id, item->peer)) continue;
    if (!open_state(item->state)) {
      const std::uint8_t v[] = {static_cast<std::uint8_t>(item->state)};
      const StoreStatus st = store.put(OutItem::done_key(item->message_id, item->peer), v);
      if (st || st.error() == StoreError::NotDurable) (void)store.del(key);
      continue;
    }
    // Settled already, but the engine stopped before the item record went.
    if (settled(store, item->message_id, item->peer)) {
      (void)store.del(key);
      continue;
    }
    box.insert(std::move(*item), Keep::State);
  }
  return box;
}

void Outbox::write(Store& store, const OutItem& item) {
  (void)store.put(OutItem::key(item.message_id, item.peer), OutItem::encode(item));
}

std::optional<OutState> Outbox::settled(const Store& store, const ByteArray<16>& message_id,
                                        const ByteArray<32>& peer) {
  return decode_settled(store.get(OutItem::done_key(message_id, peer)));
}

void Outbox::insert(OutItem item, Keep keep) {
  const Key k{item.message_id, item.peer};
  by_peer_[item.peer].insert(item.message_id);
  auto [it, added] = items_.emplace(k, Slot{std::move(item), next_seq_++, keep});
  if (added) index(it->second);
}

void Outbox::index(const Slot& slot) {
  const OutItem& item = slot.item;
  due_.emplace(item.peer, item.next_attempt, slot.seq, item.message_id);
  if (item.next_attempt != 0) retries_.emplace(item.next_attempt, Key{item.message_id, item.peer});
}

void Outbox::unindex(const Slot& slot) {
  const OutItem& item = slot.item;
  due_.erase(DueKey{item.peer, item.next_attempt, slot.seq, item.message_id});
  if (item.next_attempt != 0) retries_.erase({item.next_attempt, Key{item.message_id, item.peer}});
}

void Outbox::reschedule(Slot& slot, std::uint64_t at) {
  unindex(slot);
  slot.item.next_attempt = at;
  index(slot);
}

void Outbox::settle(Store& store, std::map<Key, Slot>::iterator it, OutState state) {
  const OutItem& item = it->second.item;
  const std::uint8_t v[] = {static_cast<std::uint8_t>(state)};
  const StoreStatus st = it->second.keep == Keep::State
                             ? store.put(OutItem::done_key(item.message_id, item.peer), v)
                             : StoreStatus{};
  // Without its settled record the item record stays, so a restart still knows it.
  if (st || st.error() == StoreError::NotDurable) {
    (void)store.del(OutItem::key(item.message_id, item.peer));
  }
  unindex(it->second);
  const auto peer = by_peer_.find(item.peer);
  peer->second.erase(item.message_id);
  if (peer->second.empty()) by_peer_.erase(peer);
  items_.erase(it);
}

std::expected<void, OutboxError> Outbox::enqueue(Store& store, const ByteArray<16>& message_id,
                                                 const ByteArray<32>& peer, ByteView envelope,
                                                 Keep keep) {
  if (envelope.size() > kMaxEnvelope) return std::unexpected(OutboxError::TooLarge);
  if (items_.contains(Key{message_id, peer}) || settled(store, message_id, peer)) return {};
  OutItem item{Bytes(envelope.begin(), envelope.end()), message_id, peer, 0, 0, OutState::Queued};
  auto st = store.put(OutItem::key(message_id, peer), OutItem::encode(item));
  insert(std::move(item), keep);
  if (!st && st.error() != StoreError::NotDurable) return std::unexpected(OutboxError::NotStored);
  return {};
}

std::vector<Bytes> Outbox::due(Store& store, const ByteArray<32>& peer, std::uint64_t now_us,
                               std::vector<ByteArray<16>>* failed) {
  // Collected first: rescheduling moves the items within the index being walked.
  std::vector<ByteArray<16>> ids;
  for (auto it = due_.lower_bound(DueKey{peer, 0, 0, {}});
       it != due_.end() && std::get<0>(*it) == peer && std::get<1>(*it) <= now_us; ++it) {
    ids.push_back(std::get<3>(*it));
  }
  std::vector<Bytes> out;
  out.reserve(ids.size());
  for (const ByteArray<16>& mid : ids) {
    const auto it = items_.find(Key{mid, peer});
    Slot& slot = it->second;
    OutItem& item = slot.item;
    // Saturating: a stored count near the top must still end in failed.
    if (item.attempts < UINT32_MAX) ++item.attempts;
    if (item.attempts > kMaxSends) {
      settle(store, it, OutState::Failed);
      if (failed) failed->push_back(mid);
      continue;
    }
    const std::uint64_t delay = backoff_us(item.attempts);
    reschedule(slot, now_us > UINT64_MAX - delay ? UINT64_MAX : now_us + delay);
    item.state = OutState::Sent;
    item.last_sent = now_us;
    write(store, item);
    out.push_back(item.envelope);
  }
  return out;
}

bool Outbox::advance(Store& store, const ByteArray<16>& message_id, const ByteArray<32>& peer,
                     OutState state) {
  const auto it = items_.find(Key{message_id, peer});
  if (it == items_.end()) {
    const std::optional<OutState> done = settled(store, message_id, peer);
    if (!done || *done == OutState::Failed || state <= *done) return false;
    const std::uint8_t v[] = {static_cast<std::uint8_t>(state)};
    (void)store.put(OutItem::done_key(message_id, peer), v);
    return true;
  }
  OutItem& item = it->second.item;
  if (state <= item.state) return false;
  if (!open_state(state)) {
    settle(store, it, state);
    return true;
  }
  item.state = state;
  write(store, item);
  return true;
}

void Outbox::reset_backoff(const ByteArray<32>& peer) {
  std::vector<ByteArray<16>> ids;
  for (auto it = due_.lower_bound(DueKey{peer, 1, 0, {}});
       it != due_.end() && std::get<0>(*it) == peer; ++it) {
    ids.push_back(std::get<3>(*it));
  }
  for (const ByteArray<16>& mid : ids) reschedule(items_.at(Key{mid, peer}), 0);
}

std::optional<std::uint64_t> Outbox::next_retry() const {
  if (retries_.empty()) return std::nullopt;
  return retries_.begin()->first;
}

std::vector<std::pair<ByteArray<16>, Bytes>> Outbox::pending_for(const ByteArray<32>& peer) const {
  std::vector<std::pair<ByteArray<16>, Bytes>> out;
  for (const ByteArray<16>& mid : owed_to(peer)) {
    out.emplace_back(mid, items_.at(Key{mid, peer}).item.envelope);
  }
  return out;
}

std::vector<ByteArray<16>> Outbox::owed_to(const ByteArray<32>& peer) const {
  const auto ids = by_peer_.find(peer);
  if (ids == by_peer_.end()) return {};
  return {ids->second.begin(), ids->second.end()};
}

std::optional<OutState> Outbox::summary(const Store& store, const ByteArray<16>& message_id) const {
  std::optional<OutState> least;
  auto fold = [&least](OutState s) {
    if (s == OutState::Failed || least == OutState::Failed) {
      least = OutState::Failed;
    } else if (!least || s < *least) {
      least = s;
    }
  };
  for (auto it = items_.lower_bound(Key{message_id, {}});
       it != items_.end() && it->first.first == message_id; ++it) {
    fold(it->second.item.state);
  }
  for (const std::string& key : store.keys(std::string(kDonePrefix) + hex_lower(message_id))) {
    if (const auto s = decode_settled(store.get(key))) fold(*s);
  }
  return least;
}

std::optional<OutState> Outbox::state(const Store& store, const ByteArray<16>& message_id,
                                      const ByteArray<32>& peer) const {
  if (const OutItem* item = find(message_id, peer)) return item->state;
  return settled(store, message_id, peer);
}

const OutItem* Outbox::find(const ByteArray<16>& message_id, const ByteArray<32>& peer) const {
  auto it = items_.find(Key{message_id, peer});
  return it == items_.end() ? nullptr : &it->second.item;
}

}  // namespace wxr
