#include "messaging/mailbox_host.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/hex.h"
#include "base/wire.h"

namespace wxr::mailbox {
namespace {

constexpr std::string_view kPrefix = "mbhost/";
constexpr std::uint8_t kMetaVersion = 1;
constexpr std::size_t kHexBox = 64;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool in_window(std::uint64_t t, std::uint64_t now) {
  return sat_add(t, kClockWindow) >= now && t <= sat_add(now, kClockWindow);
}

std::string box_prefix(const BoxId& id) { return std::string(kPrefix) + hex_lower(id) + "/"; }
std::string meta_key(const BoxId& id) { return box_prefix(id) + "m"; }
std::string item_key(const BoxId& id, std::uint64_t seq) {
  ByteArray<8> be;
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return box_prefix(id) + "i" + hex_lower(be);
}

Bytes encode_item(const Item& it, const std::optional<IpKey>& depositor) {
  wire::Writer w;
  w.put(it.id).put_u64(it.expiry).vbytes(it.sealed);
  if (depositor) w.put(*depositor);
  return std::move(w).finish();
}

// Records written before depositors were kept end after the sealed bytes.
std::optional<BoxState::Stored> decode_item(ByteView v) {
  wire::Reader r(v);
  auto id = r.array<16>();
  auto expiry = id ? r.u64() : wire::Result<std::uint64_t>(std::unexpected(WireError::Truncated));
  auto sealed =
      expiry ? r.vbytes(kMaxSealed) : wire::Result<ByteView>(std::unexpected(WireError::Truncated));
  if (!sealed) return std::nullopt;
  BoxState::Stored s{Item{*id, *expiry, Bytes(sealed->begin(), sealed->end())}, 0, std::nullopt};
  if (r.at_end()) return s;
  auto depositor = r.array<16>();
  if (!depositor || !r.at_end()) return std::nullopt;
  s.depositor = *depositor;
  return s;
}

Bytes encode_meta(const BoxState& b) {
  wire::Writer w;
  w.put_u8(kMetaVersion).put_u64(b.created);
  w.put_u8(b.creator ? 1 : 0);
  if (b.creator) w.put(*b.creator);
  w.put_u8(b.token ? 1 : 0);
  if (b.token) w.put_u64(b.token_at).vbytes(*b.token);
  return std::move(w).finish();
}

bool decode_meta(ByteView v, BoxState& b) {
  wire::Reader r(v);
  auto version = r.u8();
  auto created = r.u64();
  auto has_creator = r.u8();
  if (!version || *version != kMetaVersion || !created || !has_creator || *has_creator > 1) {
    return false;
  }
  b.created = *created;
  if (*has_creator) {
    auto ip = r.array<16>();
    if (!ip) return false;
    b.creator = *ip;
  }
  auto has_token = r.u8();
  if (!has_token || *has_token > 1) return false;
  if (*has_token) {
    auto at = r.u64();
    auto token =
        at ? r.vbytes(kMaxToken) : wire::Result<ByteView>(std::unexpected(WireError::Truncated));
    if (!token) return false;
    b.token_at = *at;
    b.token = Bytes(token->begin(), token->end());
  }
  return r.at_end();
}

}  // namespace

IpKey ip_key(const SocketAddr& a) {
  const SocketAddr m = a.unmapped().mapped();
  IpKey k = m.ip;
  const bool v4_mapped =
      std::all_of(k.begin(), k.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
      k[10] == 0xff && k[11] == 0xff;
  if (!v4_mapped) std::fill(k.begin() + 8, k.end(), 0);
  return k;
}

MailboxHost::MailboxHost(Store& store, std::uint64_t capacity, std::size_t max_boxes)
    : store_(store), capacity_(capacity), max_boxes_(std::min(max_boxes, kMaxBoxes)) {
  load();
}

const BoxState* MailboxHost::box(const BoxId& id) const {
  auto it = boxes_.find(id);
  return it == boxes_.end() ? nullptr : &it->second;
}

// --- loading ---------------------------------------------------------------

void MailboxHost::load() {
  const std::vector<std::string> keys = store_.keys(kPrefix);
  std::size_t i = 0;
  while (i < keys.size()) {
    const std::string_view k = keys[i];
    BoxId id{};
    const bool named = k.size() > kPrefix.size() + kHexBox + 1 &&
                       k[kPrefix.size() + kHexBox] == '/' &&
                       hex_decode_into(k.substr(kPrefix.size(), kHexBox), id, HexCase::Lower);
    if (!named) {
      (void)store_.del(k);
      ++i;
      continue;
    }
    const std::string prefix(k.substr(0, kPrefix.size() + kHexBox + 1));
    std::vector<std::string> group;
    while (i < keys.size() && keys[i].starts_with(prefix)) group.push_back(keys[i++]);
    load_box(id, group);
  }
}

void MailboxHost::load_box(const BoxId& id, const std::vector<std::string>& keys) {
  BoxState b;
  bool have_meta = false;
  std::vector<std::string> doomed;
  const std::size_t base = kPrefix.size() + kHexBox + 1;
  for (const std::string& k : keys) {
    const std::string_view rest = std::string_view(k).substr(base);
    std::optional<Bytes> v = store_.get(k);
    if (rest == "m") {
      have_meta = v && decode_meta(*v, b);
      if (!have_meta) doomed.push_back(k);
      continue;
    }
    ByteArray<8> be{};
    std::optional<BoxState::Stored> item;
    if (rest.size() == 17 && rest[0] == 'i' &&
        hex_decode_into(rest.substr(1), be, HexCase::Lower) && v)
      item = decode_item(*v);
    const bool dup =
        item && std::any_of(b.items.begin(), b.items.end(), [&](const BoxState::Stored& s) {
          return s.item.id == item->item.id;
        });
    const std::size_t len = item ? item->item.sealed.size() : 0;
    if (!item || dup || b.items.size() >= kMaxItemsPerBox || b.bytes + len > box_cap() ||
        total_ + len > cap() || item_count_ >= kMaxTotalItems) {
      doomed.push_back(k);
      continue;
    }
    std::uint64_t seq = 0;
    for (std::uint8_t x : be) seq = seq << 8 | x;
    next_seq_ = std::max(next_seq_, seq + 1);
    item->seq = seq;
    b.items.push_back(std::move(*item));
    b.bytes += len;
    total_ += len;
    ++item_count_;
  }
  const bool keep = (have_meta || !b.items.empty()) && (!b.items.empty() || b.token) &&
                    boxes_.size() < max_boxes_;
  if (!keep) {
    for (const auto& s : b.items) doomed.push_back(item_key(id, s.seq));
    if (have_meta) doomed.push_back(meta_key(id));
    total_ -= b.bytes;
    item_count_ -= b.items.size();
  }
  for (const std::string& k : doomed) (void)store_.del(k);
  if (!keep) return;
  // A box whose record was lost still holds its items; it sorts as the oldest.
  if (!have_meta) (void)persist_meta(id, b);
  if (b.bytes) by_size_.insert({b.bytes, id});
  for (const auto& s : b.items) hold(s);
  boxes_.emplace(id, std::move(b));
}

// --- bookkeeping -------------------------------------------------------------

bool MailboxHost::persist_meta(const BoxId& id, const BoxState& b) {
  return store_.put(meta_key(id), encode_meta(b)).has_value();
}

void MailboxHost::resize(const BoxId& id, BoxState& b, std::uint64_t new_bytes) {
  if (b.bytes) by_size_.erase({b.bytes, id});
  total_ = total_ - b.bytes + new_bytes;
  b.bytes = new_bytes;
  if (b.bytes) by_size_.insert({b.bytes, id});
}

template <class Pred>
void MailboxHost::drop_items(const BoxId& id, BoxState& b, Pred drop) {
  std::uint64_t bytes = b.bytes;
  std::erase_if(b.items, [&](const BoxState::Stored& s) {
    if (!drop(s)) return false;
    (void)store_.del(item_key(id, s.seq));  // a failed delete still hides the record
    bytes -= s.item.sealed.size();
    --item_count_;
    release(s);
    return true;
  });
  resize(id, b, bytes);
}

void MailboxHost::remove_box(Boxes::iterator it) {
  BoxState& b = it->second;
  drop_items(it->first, b, [](const BoxState::Stored&) { return true; });
  (void)store_.del(meta_key(it->first));
  boxes_.erase(it);
}

MailboxHost::Window MailboxHost::usage(std::uint64_t now, const IpKey& ip) const {
  const auto it = per_ip_.find(ip);
  if (it == per_ip_.end() || it->second.hour != now / 3600) return Window{now / 3600, 0, 0};
  return it->second;
}

// Entries are made only for stored deposits, so refused ones cost no room here. A
// full table makes room from past hours first, then from the lightest depositor of
// this hour: a newcomer is never refused for what other addresses did.
void MailboxHost::charge(std::uint64_t now, const IpKey& ip, std::uint64_t len, bool new_box) {
  const std::uint64_t hour = now / 3600;
  // Entries of past hours appear only when the hour turns: one pass per hour finds them.
  if (per_ip_.size() > kPerIpPrune && pruned_hour_ != hour) {
    std::erase_if(per_ip_, [&](const auto& e) { return e.second.hour != hour; });
    pruned_hour_ = hour;
  }
  if (per_ip_.size() >= kMaxPerIp && !per_ip_.contains(ip)) {
    per_ip_.erase(std::min_element(
        per_ip_.begin(), per_ip_.end(),
        [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; }));
  }
  Window& w = per_ip_[ip];
  if (w.hour != hour) w = Window{hour, 0, 0};
  w.bytes += len;
  if (new_box) ++w.boxes;
}

bool MailboxHost::box_quota_ok(const Window& w, bool exists, std::size_t len) const {
  return w.bytes + len <= kIpHourBytes && (exists || w.boxes < kIpHourBoxes);
}

// --- depositing --------------------------------------------------------------

DepositStatus MailboxHost::deposit_from(std::uint64_t now, const std::optional<SocketAddr>& source,
                                        const BoxId& id, const Item& item, const WakeFn& wake) {
  const std::size_t len = item.sealed.size();
  std::optional<IpKey> ip;
  if (source) {
    ip = ip_key(*source);
    if (!box_quota_ok(usage(now, *ip), boxes_.contains(id), len)) return DepositStatus::NoRoom;
  }
  if (len > kMaxSealed) return DepositStatus::TooLarge;
  Item kept = item;
  kept.expiry = kept.expiry <= now ? sat_add(now, kDefaultLifetime)
                                   : std::min(kept.expiry, sat_add(now, kMaxLifetime));
  gc(now);

  auto it = boxes_.find(id);
  const bool existed = it != boxes_.end();
  // The collection pass may have removed the box the quota check saw.
  if (!existed && ip && !box_quota_ok(usage(now, *ip), false, len)) return DepositStatus::NoRoom;
  bool duplicate = false;
  if (existed) {
    const BoxState& b = it->second;
    duplicate = std::any_of(b.items.begin(), b.items.end(),
                            [&](const BoxState::Stored& s) { return s.item.id == item.id; });
    // Decided before any eviction, so a deposit that cannot fit its box costs
    // nobody else's items.
    if (!duplicate && (b.items.size() >= kMaxItemsPerBox || b.bytes + len > box_cap())) {
      return DepositStatus::BoxFull;
    }
  }
  if (!duplicate) {
    if (!existed && len > box_cap()) return DepositStatus::BoxFull;
    if (!existed && boxes_.size() >= max_boxes_ && !evict_small_box()) return DepositStatus::NoRoom;
    if (total_ + len > cap()) evict_from_largest(std::max<std::uint64_t>(len, cap() / 64));
    if (total_ + len > cap() || item_count_ >= kMaxTotalItems) return DepositStatus::NoRoom;
    // The box is made only for an item that goes into it, so no refusal leaves
    // an empty box behind.
    if (!existed) {
      BoxState fresh;
      fresh.created = now;
      fresh.creator = ip;
      if (!persist_meta(id, fresh)) return DepositStatus::NoRoom;
      it = boxes_.emplace(id, std::move(fresh)).first;
    }
    const std::uint64_t seq = next_seq_++;
    if (!store_.put(item_key(id, seq), encode_item(kept, ip))) {
      if (!existed) remove_box(it);
      return DepositStatus::NoRoom;
    }
    BoxState& b = it->second;
    b.items.push_back({std::move(kept), seq, ip});
    hold(b.items.back());
    ++item_count_;
    resize(id, b, b.bytes + len);
    if (b.token && (!b.last_wake || now >= sat_add(*b.last_wake, kWakeInterval))) {
      b.last_wake = now;
      if (wake) wake(*b.token);
    }
  }
  if (ip) charge(now, *ip, len, !existed);
  return DepositStatus::Stored;
}

// --- eviction ----------------------------------------------------------------

void MailboxHost::hold(const BoxState::Stored& s) {
  if (!s.depositor) return;
  Held& h = held_[*s.depositor];
  h.bytes += s.item.sealed.size();
  ++h.items;
}

void MailboxHost::release(const BoxState::Stored& s) {
  if (!s.depositor) return;
  const auto it = held_.find(*s.depositor);
  if (it == held_.end()) return;
  it->second.bytes -= std::min<std::uint64_t>(it->second.bytes, s.item.sealed.size());
  if (--it->second.items == 0) held_.erase(it);
}

std::uint64_t MailboxHost::held_by(const IpKey& ip) const {
  const auto it = held_.find(ip);
  return it == held_.end() ? 0 : it->second.bytes;
}

std::uint64_t MailboxHost::evict_depositor(const IpKey& ip, std::uint64_t goal) {
  std::vector<std::pair<std::uint64_t, Boxes::iterator>> theirs;  // (seq, box)
  for (auto it = boxes_.begin(); it != boxes_.end(); ++it) {
    for (const auto& s : it->second.items) {
      if (s.depositor == ip) theirs.emplace_back(s.seq, it);
    }
  }
  std::sort(theirs.begin(), theirs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<BoxId, std::set<std::uint64_t>> doomed;
  std::uint64_t freed = 0;
  for (const auto& [seq, box] : theirs) {
    if (freed >= goal) break;
    const auto& items = box->second.items;
    // A box's queue is in deposit order, so its items are sorted by seq.
    const auto s = std::lower_bound(items.begin(), items.end(), seq,
                                    [](const BoxState::Stored& x, std::uint64_t q) { return x.seq < q; });
    freed += s->item.sealed.size();
    doomed[box->first].insert(seq);
  }
  for (auto& [id, seqs] : doomed) {
    drop_items(id, boxes_.find(id)->second,
               [&](const BoxState::Stored& s) { return seqs.contains(s.seq); });
  }
  return freed;
}

// The biggest holders lose first, whatever hour their deposits came in: an hour's
// count forgets a flood when the hour turns, while the flood's items stay.
void MailboxHost::evict_from_largest(std::uint64_t goal) {
  std::uint64_t freed = 0;
  for (std::size_t round = 0; round < kEvictRounds && freed < goal && !held_.empty(); ++round) {
    const auto top = std::max_element(held_.begin(), held_.end(), [](const auto& a, const auto& b) {
      return a.second.bytes != b.second.bytes ? a.second.bytes < b.second.bytes
                                              : a.second.items < b.second.items;
    });
    freed += evict_depositor(top->first, goal - freed);
  }
  if (freed >= goal || by_size_.empty()) return;
  const auto victim = boxes_.find(by_size_.rbegin()->second);
  drop_items(victim->first, victim->second, [&](const BoxState::Stored& s) {
    if (freed >= goal) return false;
    freed += s.item.sealed.size();
    return true;
  });
}

bool MailboxHost::evict_small_box() {
  auto pick = boxes_.end();
  for (auto it = boxes_.begin(); it != boxes_.end(); ++it) {
    if (it->second.items.size() <= 1 &&
        (pick == boxes_.end() || it->second.created < pick->second.created)) {
      pick = it;
    }
  }
  if (pick == boxes_.end()) return false;
  remove_box(pick);
  return true;
}

// --- fetching, acknowledging, wake tokens, collection --------------------------

std::vector<Item> MailboxHost::fetch_box(std::uint64_t now, const BoxId& id, std::size_t max) {
  gc(now);
  std::vector<Item> out;
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return out;
  std::size_t bytes = kItemsAnswerHead;
  for (const auto& s : it->second.items) {
    if (out.size() >= max) break;
    if (s.item.expiry <= now) continue;
    const std::size_t len = kItemsAnswerPerItem + s.item.sealed.size();
    // One that no answer could carry is passed over rather than block the queue.
    if (kItemsAnswerHead + len > kMaxItemsAnswer) continue;
    if (bytes + len > kMaxItemsAnswer) break;
    bytes += len;
    out.push_back(s.item);
  }
  return out;
}

void MailboxHost::ack_box(const BoxId& id, std::span<const ItemId> ids) {
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return;
  const std::set<ItemId> gone(ids.begin(), ids.end());
  drop_items(id, it->second, [&](const BoxState::Stored& s) { return gone.contains(s.item.id); });
  if (it->second.items.empty() && !it->second.token) remove_box(it);
}

void MailboxHost::register_wake_at(const BoxId& id, ByteView token, std::uint64_t now) {
  if (token.size() > kMaxToken) return;
  // Anyone can sign for a box id of a fresh key: making boxes here would cost no
  // quota, and evicting for them would delete other people's pending mail.
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return;
  BoxState next;
  next.created = it->second.created;
  next.creator = it->second.creator;
  next.token = Bytes(token.begin(), token.end());
  next.token_at = now;
  if (!persist_meta(id, next)) return;
  BoxState& b = it->second;
  b.created = next.created;
  b.token = std::move(next.token);
  b.token_at = now;
}

void MailboxHost::gc(std::uint64_t now) {
  if (last_gc_ <= now && now < sat_add(last_gc_, kGcInterval)) return;
  last_gc_ = now ? now : 1;
  for (auto it = boxes_.begin(); it != boxes_.end();) {
    BoxState& b = it->second;
    drop_items(it->first, b, [&](const BoxState::Stored& s) { return s.item.expiry <= now; });
    if (b.token && sat_add(b.token_at, kTokenLifetime) < now) {
      b.token.reset();
      if (!b.items.empty()) (void)persist_meta(it->first, b);
    }
    if (b.items.empty() && !b.token) {
      (void)store_.del(meta_key(it->first));
      it = boxes_.erase(it);
    } else {
      ++it;
    }
  }
  by_size_.clear();
  for (const auto& [id, b] : boxes_) {
    if (b.bytes) by_size_.insert({b.bytes, id});
  }
}

// --- serving -----------------------------------------------------------------

namespace {

struct Server {
  MailboxHost& host;
  std::uint64_t now;
  const std::optional<SocketAddr>& source;
  const WakeFn& wake;
  const MbMsg& request;

  // Deposits are stored only with the depositor's (cookie-verified) address, so
  // every stored byte counts against some address's quota.
  std::optional<MbMsg> deposit(const BoxId& box, const Item& item) {
    if (!source) return std::nullopt;
    return MbMsg{DepositReply{item.id, host.deposit_from(now, source, box, item, wake)}};
  }
  std::optional<MbMsg> operator()(const Deposit& m) { return deposit(m.box_id, m.item); }
  std::optional<MbMsg> operator()(const DepositWithCookie& m) { return deposit(m.box_id, m.item); }
  std::optional<MbMsg> operator()(const Fetch& m) {
    if (!verify_request(request)) return std::nullopt;
    if (!in_window(m.time, now)) return MbMsg{Clock{now}};
    const std::size_t max = std::min<std::size_t>(m.max, kMaxFetchItems);
    return MbMsg{Items{host.fetch_box(now, box_id_v2(m.auth), max)}};
  }
  std::optional<MbMsg> operator()(const Ack& m) {
    if (in_window(m.time, now) && verify_request(request)) host.ack_box(box_id_v2(m.auth), m.ids);
    return std::nullopt;
  }
  std::optional<MbMsg> operator()(const RegisterWake& m) {
    if (in_window(m.time, now) && verify_request(request)) {
      host.register_wake_at(box_id_v2(m.auth), m.token, now);
    }
    return std::nullopt;
  }
  template <class Other>
  std::optional<MbMsg> operator()(const Other&) {
    return std::nullopt;
  }
};

}  // namespace

std::optional<MbMsg> MbMsg::serve_from(const MbMsg& request, MailboxHost& host, std::uint64_t now,
                                       const std::optional<SocketAddr>& source,
                                       const WakeFn& wake) {
  return std::visit(Server{host, now, source, wake, request}, request.body);
}

}  // namespace wxr::mailbox
