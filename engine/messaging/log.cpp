#include "messaging/log.h"

#include <algorithm>
#include <iterator>

#include "base/hex.h"

namespace wxr {

std::uint32_t ConversationLog::sender_index(const Identity32& sender) {
  if (const auto i = find_sender(sender)) return *i;
  senders_.push_back(sender);
  return static_cast<std::uint32_t>(senders_.size() - 1);
}

std::optional<std::uint32_t> ConversationLog::find_sender(const Identity32& sender) const {
  const auto it = std::find(senders_.begin(), senders_.end(), sender);
  if (it == senders_.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it - senders_.begin());
}

bool ConversationLog::before(const Slot& a, const EntryKey& b) const {
  return EntryKey{a.counter, senders_[a.sender], a.message_id} < b;
}

bool ConversationLog::less(const Slot& a, const Slot& b) const {
  if (a.counter != b.counter) return a.counter < b.counter;
  if (a.sender != b.sender) return senders_[a.sender] < senders_[b.sender];
  return a.message_id < b.message_id;
}

EntryHead ConversationLog::head_of(const Slot& s) const {
  return EntryHead{s.message_id, senders_[s.sender], s.counter, s.time_ms};
}

EntryHead ConversationLog::head(std::size_t i) const {
  ensure();
  return head_of(slots_[i]);
}

std::size_t ConversationLog::lower_bound(const EntryKey& key) const {
  ensure();
  const auto it = std::partition_point(slots_.begin(), slots_.end(),
                                       [&](const Slot& s) { return before(s, key); });
  return static_cast<std::size_t>(it - slots_.begin());
}

std::vector<std::size_t> ConversationLog::positions_of(const MessageId& id) const {
  std::vector<std::uint64_t> counters;
  for (const std::vector<IdRef>* part : {&by_id_, &by_id_recent_}) {
    for (auto r = std::lower_bound(part->begin(), part->end(), IdRef{id, 0});
         r != part->end() && r->message_id == id; ++r) {
      counters.push_back(r->counter);
    }
  }
  std::sort(counters.begin(), counters.end());
  counters.erase(std::unique(counters.begin(), counters.end()), counters.end());
  std::vector<std::size_t> out;
  for (const std::uint64_t c : counters) {
    const std::size_t end = c < kMaxCounter ? lower_bound(EntryKey{c + 1, {}, {}}) : slots_.size();
    for (std::size_t i = lower_bound(EntryKey{c, {}, {}}); i < end; ++i) {
      if (slots_[i].message_id == id) out.push_back(i);
    }
  }
  return out;
}

std::optional<std::size_t> ConversationLog::locate(const MessageId& id,
                                                   std::uint32_t sender) const {
  for (const std::size_t i : positions_of(id)) {
    if (slots_[i].sender == sender) return i;
  }
  return std::nullopt;
}

bool ConversationLog::seen(const MessageId& id, const Identity32& sender) const {
  ensure();
  const std::optional<std::uint32_t> s = find_sender(sender);
  if (!s) return false;
  return forgotten_.contains({id, *s}) || locate(id, *s).has_value();
}

void ConversationLog::insert_slot(const Slot& s) {
  const auto at = std::upper_bound(slots_.begin(), slots_.end(), s,
                                   [this](const Slot& a, const Slot& b) { return less(a, b); });
  slots_.insert(at, s);
  const IdRef ref{s.message_id, s.counter};
  // Message ids are random: a sorted insert into the whole index would move half of
  // it each time. New ids wait in a small sorted part merged in now and then.
  by_id_recent_.insert(std::upper_bound(by_id_recent_.begin(), by_id_recent_.end(), ref), ref);
  if (by_id_recent_.size() < kRecentIds) return;
  const auto middle = static_cast<std::ptrdiff_t>(by_id_.size());
  by_id_.insert(by_id_.end(), by_id_recent_.begin(), by_id_recent_.end());
  std::inplace_merge(by_id_.begin(), by_id_.begin() + middle, by_id_.end());
  by_id_recent_.clear();
}

bool ConversationLog::append(Entry entry) {
  ensure();
  if (entry.counter > kMaxCounter) return false;
  if (seen(entry.message_id, entry.sender)) return false;
  const std::uint32_t sender = sender_index(entry.sender);
  last_counter_ = std::max(last_counter_, entry.counter);
  insert_slot(Slot{entry.counter, entry.time_ms, entry.message_id, sender});
  held_.insert_or_assign(Ref{entry.message_id, sender}, std::move(entry.body));
  return true;
}

void ConversationLog::mark_stored(const ConvId& conv, const MessageId& id,
                                  const Identity32& sender) {
  ensure();
  const std::optional<std::uint32_t> s = find_sender(sender);
  if (!s) return;
  const auto it = held_.find(Ref{id, *s});
  if (it == held_.end()) return;
  conv_ = conv;
  Bytes body = std::move(it->second);
  held_.erase(it);
  cache_body(Ref{id, *s}, std::move(body));
}

void ConversationLog::cache_body(const Ref& ref, Bytes body) const {
  const auto [it, added] = cache_.insert_or_assign(ref, std::move(body));
  if (!added) return;
  cache_order_.push_back(ref);
  while (cache_.size() > kCachedBodies && !cache_order_.empty()) {
    cache_.erase(cache_order_.front());
    cache_order_.pop_front();
  }
}

Bytes ConversationLog::body_of(const Store* store, const Slot& s) const {
  const Ref ref{s.message_id, s.sender};
  if (const auto h = held_.find(ref); h != held_.end()) return h->second;
  if (const auto c = cache_.find(ref); c != cache_.end()) return c->second;
  if (store == nullptr || !conv_) return {};
  const std::optional<Bytes> value = store->get(log_key(*conv_, senders_[s.sender], s.message_id));
  if (!value) return {};
  auto rec = parse_log_record(*value);
  if (!rec) return {};
  cache_body(ref, rec->second.body);
  return std::move(rec->second.body);
}

void ConversationLog::raise_counter(std::uint64_t counter) {
  ensure();
  last_counter_ = std::max(last_counter_, std::min(counter, kMaxCounter));
}

std::vector<Entry> ConversationLog::range(const Store* store, std::size_t from,
                                          std::size_t count) const {
  ensure();
  std::vector<Entry> out;
  if (from >= slots_.size()) return out;
  const std::size_t end = from + std::min(count, slots_.size() - from);
  out.reserve(end - from);
  for (std::size_t i = from; i < end; ++i) {
    const Slot& s = slots_[i];
    out.push_back(Entry{body_of(store, s), s.message_id, senders_[s.sender], s.counter, s.time_ms});
  }
  return out;
}

std::vector<Entry> ConversationLog::page(const Store* store, const std::optional<EntryKey>& before,
                                         std::size_t limit) const {
  ensure();
  const std::size_t end = before ? lower_bound(*before) : slots_.size();
  const std::size_t begin = end - std::min(limit, end);
  return range(store, begin, end - begin);
}

std::optional<EntryHead> ConversationLog::find(const MessageId& id) const {
  ensure();
  const std::vector<std::size_t> at = positions_of(id);
  if (at.empty()) return std::nullopt;
  return head_of(slots_[at.front()]);
}

std::vector<EntryHead> ConversationLog::with_id(const MessageId& id) const {
  ensure();
  std::vector<EntryHead> out;
  for (const std::size_t i : positions_of(id)) out.push_back(head_of(slots_[i]));
  return out;
}

bool ConversationLog::forget(const MessageId& id) {
  ensure();
  const std::vector<std::size_t> at = positions_of(id);
  if (at.empty()) return false;
  const Slot s = slots_[at.front()];
  const Ref ref{s.message_id, s.sender};
  forgotten_.insert(ref);
  held_.erase(ref);
  cache_.erase(ref);
  const IdRef gone{s.message_id, s.counter};
  for (std::vector<IdRef>* part : {&by_id_recent_, &by_id_}) {
    const auto r = std::lower_bound(part->begin(), part->end(), gone);
    if (r == part->end() || *r != gone) continue;
    part->erase(r);
    break;
  }
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(at.front()));
  return true;
}

std::string log_key(const ConvId& conv, const Identity32& sender, const MessageId& id) {
  return "log/" + hex_lower(conv) + "/" + hex_lower(ByteView(sender).first(8)) + hex_lower(id);
}

Bytes log_record(const ConvId& conv, const std::vector<Identity32>& members, const Entry& entry) {
  envelope::Chat chat{conv, entry.message_id, entry.counter, entry.time_ms, members, entry.body};
  Bytes out(entry.sender.begin(), entry.sender.end());
  const Bytes env = Envelope::encode(Envelope{std::move(chat)});
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

std::optional<std::pair<Identity32, envelope::Chat>> parse_log_record(ByteView value) {
  if (value.size() < 32) return std::nullopt;
  auto env = Envelope::decode(value.subspan(32));
  if (!env) return std::nullopt;
  auto* chat = std::get_if<envelope::Chat>(&env->body);
  if (chat == nullptr) return std::nullopt;
  Identity32 sender;
  std::copy_n(value.begin(), 32, sender.begin());
  return std::pair{sender, std::move(*chat)};
}

StoreStatus store_entry(Store& store, const ConvId& conv, const ConversationLog& log,
                        const Entry& entry) {
  return store.put(log_key(conv, entry.sender, entry.message_id),
                   log_record(conv, log.members(), entry));
}

StoreStatus delete_entry(Store& store, const ConvId& conv, const Identity32& sender,
                         const MessageId& id) {
  return store.del(log_key(conv, sender, id));
}

namespace {

constexpr std::string_view kLogPrefix = "log/";
// "log/" + 32 hex digits + "/": the part of a key naming its conversation.
constexpr std::size_t kConvPrefixLen = kLogPrefix.size() + 32 + 1;

std::string conv_prefix(const ConvId& conv) {
  return std::string(kLogPrefix) + hex_lower(conv) + "/";
}

// The conversation a key's prefix names, as log_key writes it; nothing for a key
// outside every conversation's prefix.
std::optional<ConvId> prefix_conv(std::string_view key) {
  if (key.size() < kConvPrefixLen || key[kConvPrefixLen - 1] != '/') return std::nullopt;
  return hex_array<16>(key.substr(kLogPrefix.size(), 32), HexCase::Lower);
}

}  // namespace

void ConversationLog::push_loaded(std::string_view key, const Identity32& sender,
                                  envelope::Chat& chat, std::map<std::size_t, Bytes>& odd) {
  if (chat.counter > kMaxCounter) return;
  if (key != log_key(chat.conv, sender, chat.message_id)) {
    odd.emplace(slots_.size(), std::move(chat.body));
  }
  slots_.push_back(Slot{chat.counter, chat.time_ms, chat.message_id, sender_index(sender)});
}

void ConversationLog::fill() const {
  const Pending source = std::move(*pending_);
  pending_.reset();
  const ConvId conv = *conv_;
  ConversationLog built;
  std::map<std::size_t, Bytes> odd;
  const auto take = [&](std::string_view key, ByteView value) {
    auto rec = parse_log_record(value);
    if (rec && rec->second.conv == conv) built.push_loaded(key, rec->first, rec->second, odd);
  };
  // Keys outside the prefix sort wholly before or after it: a merge keeps key order.
  auto outside = source.outside.begin();
  for (const std::string& key : source.store->keys(conv_prefix(conv))) {
    for (; outside != source.outside.end() && outside->first < key; ++outside) {
      take(outside->first, outside->second);
    }
    if (const std::optional<Bytes> value = source.store->get(key)) take(key, *value);
  }
  for (; outside != source.outside.end(); ++outside) take(outside->first, outside->second);
  built.settle_loaded(conv, odd);
  senders_ = std::move(built.senders_);
  slots_ = std::move(built.slots_);
  by_id_ = std::move(built.by_id_);
  by_id_recent_ = std::move(built.by_id_recent_);
  held_ = std::move(built.held_);
  last_counter_ = built.last_counter_;
}

std::map<ConvId, ConversationLog> open_logs(const Store& store) {
  // Per conversation: the key of the record that gave its members, and them.
  std::map<ConvId, std::pair<std::string, std::vector<Identity32>>> members;
  std::map<ConvId, std::vector<std::pair<std::string, Bytes>>> outside;
  const auto note = [&](const ConvId& conv, const std::string& key, std::vector<Identity32>& m) {
    auto [it, added] = members.try_emplace(conv, key, std::vector<Identity32>{});
    if (!added && it->second.first > key) return;
    it->second = {key, std::move(m)};
  };
  const std::vector<std::string> keys = store.keys(kLogPrefix);
  for (std::size_t i = 0; i < keys.size();) {
    const std::optional<ConvId> conv = prefix_conv(keys[i]);
    if (!conv) {
      std::optional<Bytes> value = store.get(keys[i]);
      if (auto rec = value ? parse_log_record(*value) : std::nullopt) {
        note(rec->second.conv, keys[i], rec->second.members);
        outside[rec->second.conv].emplace_back(keys[i], std::move(*value));
      }
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < keys.size() &&
           keys[end].compare(0, kConvPrefixLen, keys[i], 0, kConvPrefixLen) == 0)
      ++end;
    // The last record of its own gives the members; the rest wait for first use.
    for (std::size_t j = end; j-- > i;) {
      const std::optional<Bytes> value = store.get(keys[j]);
      auto rec = value ? parse_log_record(*value) : std::nullopt;
      if (!rec || rec->second.conv != *conv) continue;
      note(*conv, keys[j], rec->second.members);
      break;
    }
    i = end;
  }
  std::map<ConvId, ConversationLog> logs;
  for (auto& [conv, m] : members) {
    ConversationLog& log = logs[conv];
    log.members_ = std::move(m.second);
    log.conv_ = conv;
    log.pending_ = ConversationLog::Pending{&store, std::move(outside[conv])};
  }
  return logs;
}

std::map<ConvId, ConversationLog> load_logs(const Store& store) {
  std::map<ConvId, ConversationLog> logs = open_logs(store);
  for (auto& [conv, log] : logs) log.ensure();
  return logs;
}

void ConversationLog::settle_loaded(const ConvId& conv, std::map<std::size_t, Bytes>& odd) {
  conv_ = conv;
  // The first record visited of a (message id, sender) pair wins, as appending
  // them one by one would have it.
  std::vector<std::uint32_t> order(slots_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto ref_less = [this](std::uint32_t a, std::uint32_t b) {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    if (x.message_id != y.message_id) return x.message_id < y.message_id;
    return x.sender < y.sender;
  };
  std::stable_sort(order.begin(), order.end(), ref_less);
  std::vector<bool> keep(slots_.size(), true);
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (!ref_less(order[i - 1], order[i])) keep[order[i]] = false;
  }
  std::vector<Slot> kept;
  kept.reserve(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!keep[i]) continue;
    const Slot& s = slots_[i];
    if (auto b = odd.find(i); b != odd.end())
      held_.emplace(Ref{s.message_id, s.sender}, std::move(b->second));
    last_counter_ = std::max(last_counter_, s.counter);
    kept.push_back(s);
  }
  std::sort(kept.begin(), kept.end(), [this](const Slot& a, const Slot& b) { return less(a, b); });
  slots_ = std::move(kept);
  by_id_.clear();
  by_id_recent_.clear();
  by_id_.reserve(slots_.size());
  for (const Slot& s : slots_) by_id_.push_back(IdRef{s.message_id, s.counter});
  std::sort(by_id_.begin(), by_id_.end());
}

}  // namespace wxr
