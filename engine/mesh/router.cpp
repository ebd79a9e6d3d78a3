#include "mesh/router.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "keys/blake3.h"

namespace wxr::mesh {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

template <std::size_t N>
Id16 first16(const ByteArray<N>& b) {
  Id16 out;
  std::copy(b.begin(), b.begin() + 16, out.begin());
  return out;
}

Id16 payload_hash(ByteView payload) { return first16(blake3::hash(payload)); }

bool matches(const Bundle& b, const Id16& secret) {
  return first16(blake3::hash(secret)) == b.ack_hash;
}

std::uint8_t next_hops(std::uint8_t hops) { return hops == 255 ? 255 : hops + 1; }

}  // namespace

Id16 cid(const Bundle& bundle) {
  static const blake3::Hasher kCid = blake3::Hasher::derive_key("wxmesh/v1/cid");
  blake3::Hasher h = kCid;
  return first16(h.update(bundle.id).update(bundle.body).finalize());
}

Router::Router(RouterConfig config) : config_(config), instance_(random<8>()) {}

// ---- tables ----

void Router::hold(const Id16& c, Held h) {
  unhold(c);
  const Bundle& b = h.bundle;
  held_by_id_.emplace(b.id, c);
  evict_order_.insert({b.priority, h.local, b.created_ms, c});
  held_expiry_.insert({b.expiry_ms(), c});
  held_bytes_ += b.body.size() + kHeldOverhead;
  held_.emplace(c, std::move(h));
}

void Router::unhold(Id16 c) {
  auto it = held_.find(c);
  if (it == held_.end()) return;
  const Bundle& b = it->second.bundle;
  for (auto [i, end] = held_by_id_.equal_range(b.id); i != end; ++i) {
    if (i->second == c) {
      held_by_id_.erase(i);
      break;
    }
  }
  evict_order_.erase({b.priority, it->second.local, b.created_ms, c});
  held_expiry_.erase({b.expiry_ms(), c});
  held_bytes_ -= b.body.size() + kHeldOverhead;
  held_.erase(it);
  if (!seen_.contains(c)) ++forgotten_;
}

void Router::seen_pop_earliest() {
  const Id16 c = seen_order_.begin()->second;
  seen_order_.erase(seen_order_.begin());
  seen_.erase(c);
  if (!held_.contains(c)) ++forgotten_;
}

void Router::seen_put(const Id16& c, std::uint64_t expiry) {
  auto [it, fresh] = seen_.try_emplace(c, expiry);
  if (!fresh) {
    seen_order_.erase({it->second, c});
    it->second = expiry;
  }
  seen_order_.insert({expiry, c});
}

void Router::mark_seen(const Id16& c, std::uint64_t expiry) {
  if (seen_.size() >= kSeenPruneAt) {
    const std::uint64_t v = std::next(seen_order_.begin(), kSeenPruneIndex)->first;
    while (!seen_order_.empty() && seen_order_.begin()->first <= v) seen_pop_earliest();
  }
  seen_put(c, expiry);
}

void Router::remember_receipt(const Id16& id, const Id16& secret, std::uint64_t expiry, bool own) {
  if (receipts_.size() >= kMaxReceipts && !receipts_.contains(id)) {
    Order& from = receipt_order_[0].empty() ? receipt_order_[1] : receipt_order_[0];
    forget_receipt(from.begin()->second);
  }
  forget_receipt(id);
  receipts_.emplace(id, ReceiptEntry{secret, expiry, own});
  receipt_order_[own].insert({expiry, id});
}

void Router::forget_receipt(Id16 id) {
  auto it = receipts_.find(id);
  if (it == receipts_.end()) return;
  receipt_order_[it->second.own].erase({it->second.expiry, id});
  receipts_.erase(it);
}

// ---- scopes and tags ----

void Router::set_scopes(std::vector<ScopeEntry> scopes, const ByteArray<32>& own_id,
                        std::uint64_t now) {
  scopes_ = std::move(scopes);
  own_id_ = own_id;
  retag(now);
}

void Router::retag(std::uint64_t now) {
  const std::uint64_t day = now / kDayMs;
  by_tag_.clear();
  tags_.clear();
  for (std::size_t i = 0; i < scopes_.size(); ++i) {
    const ScopeKey& key = scopes_[i].key;
    for (std::uint64_t d = day - std::min<std::uint64_t>(day, 7); d <= day + 1; ++d) {
      by_tag_[key.tag_for_day(d)] = i;
    }
    tags_.push_back(key.tag_for_day(day));
    tags_.push_back(key.tag_for_day(day == 0 ? 0 : day - 1));
  }
}

// ---- links ----

void Router::queue(std::uint64_t link, Frame frame) {
  if (auto it = links_.find(link); it != links_.end()) {
    it->second.room_frames = sub_sat(it->second.room_frames, 1);
    it->second.room_bytes = sub_sat(it->second.room_bytes, Frame::encoded_size(frame));
  }
  outbox_.emplace_back(link, std::move(frame));
}

void Router::link_up(std::uint64_t link) {
  Link l;
  l.last_heard = now_ms();
  l.room_frames = kLinkFrames;
  l.room_bytes = kLinkBytes;
  l.forgotten_at = forgotten_;
  links_.insert_or_assign(link, std::move(l));
  queue(link, hello());
}

void Router::drop_link(std::uint64_t link) { links_.erase(link); }

void Router::refresh() {
  if (links_.empty()) return;
  const Frame::Hello h = hello();
  for (auto& [id, link] : links_) queue(id, h);
}

void Router::set_room(std::uint64_t link, std::uint64_t frames, std::uint64_t bytes) {
  auto it = links_.find(link);
  if (it == links_.end()) return;
  it->second.room_frames = frames;
  it->second.room_bytes = bytes;
  drain_due(link, it->second);
}

Frame::Hello Router::hello() const {
  Frame::Hello h;
  h.id = instance_;
  h.tags = tags_;
  h.have.reserve(std::max(held_.size(), kHelloEntries));
  for (const auto& [c, held] : held_) h.have.push_back(c);
  for (auto it = seen_order_.rbegin(); it != seen_order_.rend() && h.have.size() < kHelloEntries;
       ++it) {
    if (!held_.contains(it->second)) h.have.push_back(it->second);
  }
  for (bool own : {true, false}) {
    for (const auto& [expiry, id] : receipt_order_[own]) {
      if (h.receipts.size() == kHelloEntries) break;
      h.receipts.push_back({id, receipts_.at(id).secret});
    }
  }
  return h;
}

// ---- sending ----

std::optional<Id16> Router::send(const Scope& scope, ByteView body, const crypto::Identity* signer,
                                 const ByteArray<32>& from, std::uint64_t now,
                                 std::uint32_t ttl_s) {
  auto entry = std::find_if(scopes_.begin(), scopes_.end(),
                            [&](const ScopeEntry& e) { return e.scope == scope; });
  if (entry == scopes_.end()) return std::nullopt;
  const std::uint16_t copies = entry->key.kind == 1 ? config_.copies : 1;
  auto bundle = Bundle::create(entry->key, from, signer, body, now, std::min(ttl_s, kMaxTtlS),
                               config_.max_hops, copies);
  if (!bundle) return std::nullopt;
  const Id16 c = cid(*bundle);
  const Id16 id = bundle->id;
  seen_put(c, bundle->expiry_ms());
  hold(c, Held{std::move(*bundle), true});
  spread(c, std::nullopt);
  return id;
}

void Router::send_rt(Bytes payload) {
  rt_seen_[payload_hash(payload)] = add_sat(now_ms(), kRealtimeWindowMs);
  for (const auto& [id, link] : links_) queue(id, Frame::Realtime{config_.rt_hops, payload});
}

void Router::spread(const Id16& c, std::optional<std::uint64_t> except) {
  for (auto& [id, link] : links_) {
    if (id != except) offer(id, link, c);
  }
}

void Router::offer(std::uint64_t link_id, Link& link, const Id16& c) {
  if (link.due.empty()) {
    if (try_offer(link_id, link, c) != Offer::NoRoom) return;
  } else if (!link.hello_seen || link.peer_has.contains(c) || !held_.contains(c)) {
    return;
  }
  // Behind a backlog a bundle waits its turn, so that offers keep their order.
  if (link.due_set.insert(c).second) link.due.push_back(c);
}

Router::Offer Router::try_offer(std::uint64_t link_id, Link& link, const Id16& c) {
  if (!link.hello_seen || link.peer_has.contains(c)) return Offer::Skipped;
  auto it = held_.find(c);
  if (it == held_.end()) return Offer::Skipped;
  Held& h = it->second;
  // The receiver would drop a copy at its hop limit unread, destination or not.
  if (next_hops(h.bundle.hops) >= h.bundle.hop_limit) return Offer::Skipped;
  const bool dest = link.peer_tags.contains(h.bundle.tag);
  std::uint16_t give = h.bundle.copies;
  const bool spray = !dest && h.bundle.scope == 1;
  if (!dest) {
    if (!h.local && !config_.relay) return Offer::Skipped;
    if (spray) {
      if (h.bundle.copies < 2) return Offer::Skipped;
      give = h.bundle.copies / 2;
    }
  }
  const std::uint64_t size = 5 + h.bundle.encoded_size();
  if (link.room_frames <= kReserveFrames || link.room_bytes < size + kReserveBytes) {
    return Offer::NoRoom;
  }
  if (spray) h.bundle.copies -= give;
  Bundle copy = h.bundle;
  copy.copies = give;
  copy.hop_cursor = hop_tag(copy.hop_cursor);
  copy.hops = next_hops(copy.hops);
  link.peer_has.insert(c);
  Bytes bytes = copy.encode();
  ++stats_.tx_bundles;
  stats_.tx_bytes += bytes.size();
  queue(link_id, Frame::Bundle{std::move(bytes)});
  return Offer::Sent;
}

void Router::drain_due(std::uint64_t link_id, Link& link) {
  while (!link.due.empty()) {
    const Id16 c = link.due.front();
    if (try_offer(link_id, link, c) == Offer::NoRoom) return;
    link.due.pop_front();
    link.due_set.erase(c);
  }
}

void Router::evict() {
  while (held_bytes_ > config_.budget && !held_.empty()) {
    unhold(evict_order_.begin()->cid);
    ++stats_.evicted;
  }
}

// ---- receiving ----

void Router::on_frame(std::uint64_t link, Frame frame, std::uint64_t now) {
  if (auto it = links_.find(link); it != links_.end()) {
    it->second.last_heard = now;
    it->second.ping_sent = false;
  }
  std::visit(
      [&](auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Frame::Hello>) {
          on_hello(link, f, now);
        } else if constexpr (std::is_same_v<T, Frame::Bundle>) {
          on_bundle(link, f.bytes, now);
        } else if constexpr (std::is_same_v<T, Frame::Receipt>) {
          if (receipt_allowed(link, now)) on_receipt(link, f.id, f.secret, now);
        } else if constexpr (std::is_same_v<T, Frame::Realtime>) {
          on_realtime(link, f.hops, f.payload, now);
        } else if constexpr (std::is_same_v<T, Frame::Ping>) {
          queue(link, Frame::Pong{f.value});
        } else if constexpr (std::is_same_v<T, Frame::Drop>) {
          events_.push_back(Event::Drop{std::move(f.payload), link});
        }
      },
      frame.v);
}

void Router::on_hello(std::uint64_t link_id, const Frame::Hello& hello, std::uint64_t now) {
  auto it = links_.find(link_id);
  if (it != links_.end()) {
    Link& link = it->second;
    link.hello_seen = true;
    link.peer_tags = {hello.tags.begin(), hello.tags.end()};
    // Merged, not replaced: a Hello lists at most 1,024 ids, and forgetting the rest
    // would offer them all again every 20 s. tick drops ids we no longer know.
    for (const Id16& c : hello.have) {
      if (link.peer_has.insert(c).second && !held_.contains(c) && !seen_.contains(c)) {
        ++link.unknown_added;
      }
    }
  }
  for (const auto& r : hello.receipts) {
    if (!receipt_allowed(link_id, now)) break;
    on_receipt(link_id, r.id, r.secret, now);
  }
  it = links_.find(link_id);
  if (it == links_.end()) return;
  std::vector<Id16> snapshot;
  snapshot.reserve(held_.size());
  for (const auto& [c, h] : held_) snapshot.push_back(c);
  for (const Id16& c : snapshot) offer(link_id, it->second, c);
}

void Router::on_bundle(std::uint64_t link, ByteView bytes, std::uint64_t now) {
  auto decoded = Bundle::decode(bytes);
  if (!decoded) return;
  Bundle b = std::move(*decoded);
  const std::uint16_t cap =
      std::min<std::uint16_t>(std::max<std::uint16_t>(config_.copies, 1), kMaxCopies);
  b.copies = std::min(b.copies, cap);
  if (b.hops >= b.hop_limit || b.hop_limit > kMaxHopLimit) return;
  const Id16 c = cid(b);
  if (auto it = links_.find(link); it != links_.end()) {
    // Counted as unknown until tick looks: a refused copy never enters `seen`.
    if (it->second.peer_has.insert(c).second) ++it->second.unknown_added;
  }
  ++stats_.rx_bundles;
  const std::uint64_t expiry = b.expiry_ms();
  if (expiry <= now || b.created_ms > add_sat(now, kMaxLeadMs) || b.ttl_s > kMaxTtlS ||
      seen_.contains(c)) {
    ++stats_.duplicates;
    return;
  }
  // A known receipt ends the bundle whether or not it matches: receipts are kept only
  // when verified or ours, and a forged copy with a delivered id must not erase one.
  if (receipts_.contains(b.id)) return;
  if (auto p = pending_.find(b.id); p != pending_.end()) {
    const Id16 secret = p->second.first;
    pending_.erase(p);
    if (matches(b, secret)) {
      on_receipt(link, b.id, secret, now);
      return;
    }
  }
  auto tagged = by_tag_.find(b.tag);
  std::optional<OpenedBundle> opened;
  if (tagged != by_tag_.end()) {
    opened = b.open(scopes_[tagged->second].key);
    if (!opened) return;
  }
  mark_seen(c, expiry);
  if (!opened) return carry(link, c, std::move(b), false);
  const ScopeEntry& entry = scopes_[tagged->second];
  if (b.scope == 1) {
    // Delivered only from the contact itself; anything else is carried like a
    // stranger's bundle, and our own (offered back after a restart) is ours again.
    const auto* contact = std::get_if<Scope::Contact>(&entry.scope.v);
    if (contact == nullptr || contact->id != opened->sender) {
      return carry(link, c, std::move(b), opened->sender == own_id_);
    }
  }
  deliver(link, c, std::move(b), entry, std::move(*opened), now);
}

void Router::deliver(std::uint64_t link, const Id16& c, Bundle b, const ScopeEntry& entry,
                     OpenedBundle opened, std::uint64_t now) {
  const bool own = opened.sender == own_id_;
  if (!own || b.scope == 1) {
    ++stats_.delivered;
    events_.push_back(Event::Message{std::move(opened.body), b.id, opened.sender, b.created_ms,
                                     entry.scope, b.scope, b.hops});
  }
  if (b.scope == 1) {
    const Id16 secret = entry.key.ack_secret(b.id);
    remember_receipt(b.id, secret, add_sat(now, kReceiptLifeMs), true);
    for (const auto& [id, l] : links_) queue(id, Frame::Receipt{b.id, secret});
    return;
  }
  hold(c, Held{std::move(b), true});
  spread(c, link);
  evict();
}

void Router::carry(std::uint64_t link, const Id16& c, Bundle b, bool local) {
  if (!local && !config_.relay) return;  // stays in seen: later copies are duplicates
  if (!local) ++stats_.carried;
  hold(c, Held{std::move(b), local});
  evict();
  spread(c, link);
}

void Router::on_realtime(std::uint64_t link, std::uint8_t hops, const Bytes& payload,
                         std::uint64_t now) {
  if (payload.size() > kMaxRealtime) return;
  const Id16 h = payload_hash(payload);
  if (rt_seen_.size() >= kMaxRtSeen && !rt_seen_.contains(h)) {
    std::erase_if(rt_seen_, [&](const auto& e) { return e.second <= now; });
    if (rt_seen_.size() >= kMaxRtSeen) return;
  }
  auto [it, fresh] = rt_seen_.insert_or_assign(h, add_sat(now, kRealtimeWindowMs));
  if (!fresh) return;
  if (hops >= 2 && config_.relay) {
    for (const auto& [id, l] : links_) {
      if (id != link) queue(id, Frame::Realtime{static_cast<std::uint8_t>(hops - 1), payload});
    }
  }
  events_.push_back(Event::Realtime{payload, link});
}

bool Router::receipt_allowed(std::uint64_t link_id, std::uint64_t now) {
  auto it = links_.find(link_id);
  if (it == links_.end()) return true;
  Link& link = it->second;
  if (sub_sat(now, link.receipt_window) >= kReceiptWindowMs) {
    link.receipt_window = now;
    link.receipt_count = 0;
  } else if (link.receipt_count >= kReceiptsPerWindow) {
    ++stats_.receipts_refused;
    return false;
  }
  ++link.receipt_count;
  return true;
}

void Router::on_receipt(std::uint64_t link, const Id16& id, const Id16& secret, std::uint64_t now) {
  if (receipts_.contains(id)) return;
  // Every held bundle under the id that the secret clears: a forger may carry another
  // bundle with the same id, and it must not shield the real one.
  std::vector<Id16> cleared;
  bool any = false;
  for (auto [i, end] = held_by_id_.equal_range(id); i != end; ++i) {
    any = true;
    if (matches(held_.at(i->second).bundle, secret)) cleared.push_back(i->second);
  }
  if (!any) {
    if (pending_.size() >= kMaxPending && !pending_.contains(id)) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(), [](auto& a, auto& b) {
        return a.second.second < b.second.second;
      });
      pending_.erase(oldest);
    }
    pending_.insert_or_assign(id, std::pair{secret, add_sat(now, kPendingLifeMs)});
    return;
  }
  if (cleared.empty()) return;
  std::uint64_t expiry = add_sat(now, kReceiptLifeMs);
  bool local = false;
  for (const Id16& c : cleared) local = local || held_.at(c).local;
  if (!local) expiry = std::min(expiry, held_.at(cleared.front()).bundle.expiry_ms());
  for (const Id16& c : cleared) unhold(c);
  if (local) events_.push_back(Event::Receipt{id});
  remember_receipt(id, secret, expiry, false);
  for (const auto& [l, _] : links_) {
    if (l != link) queue(l, Frame::Receipt{id, secret});
  }
}

// ---- time ----

void Router::prune(std::uint64_t now) {
  std::erase_if(pending_, [&](const auto& e) { return e.second.second <= now; });
  while (!held_expiry_.empty() && held_expiry_.begin()->first <= now) {
    unhold(held_expiry_.begin()->second);
  }
  while (!seen_order_.empty() && seen_order_.begin()->first <= now) seen_pop_earliest();
  for (Order& order : receipt_order_) {
    while (!order.empty() && order.begin()->first <= now) forget_receipt(order.begin()->second);
  }
  std::erase_if(rt_seen_, [&](const auto& e) { return e.second <= now; });
}

void Router::tick(std::uint64_t now) {
  for (auto it = links_.begin(); it != links_.end();) {
    Link& link = it->second;
    const std::uint64_t silence = sub_sat(now, link.last_heard);
    if (silence >= kGiveUpAfterMs) {
      given_up_.push_back(it->first);
      it = links_.erase(it);
      continue;
    }
    if (silence >= kPingAfterMs && !link.ping_sent) {
      link.ping_sent = true;
      queue(it->first, Frame::Ping{now});
    }
    ++it;
  }
  prune(now);
  for (auto& [id, link] : links_) {
    // Ids we no longer know leave peer_has once they could make up half of it (or
    // 1,024), so the walk costs O(1) per id that went stale.
    const std::uint64_t stale = forgotten_ - link.forgotten_at + link.unknown_added;
    if (stale >= std::max<std::uint64_t>(kHelloEntries, link.peer_has.size() / 2)) {
      std::erase_if(link.peer_has,
                    [&](const Id16& c) { return !held_.contains(c) && !seen_.contains(c); });
      link.forgotten_at = forgotten_;
      link.unknown_added = 0;
    }
    if (link.due_set.size() > held_.size() + kHelloEntries) {
      Fifo<Id16> kept;
      for (; !link.due.empty(); link.due.pop_front()) {
        if (held_.contains(link.due.front())) {
          kept.push_back(link.due.front());
        } else {
          link.due_set.erase(link.due.front());
        }
      }
      link.due.swap(kept);
    }
  }
  if (!scopes_.empty()) {
    const Id16 t = scopes_.front().key.tag_for_day(now / kDayMs);
    if (std::find(tags_.begin(), tags_.end(), t) == tags_.end()) {
      retag(now);
      refresh();
    }
  }
  for (auto& [id, link] : links_) drain_due(id, link);
}

}  // namespace wxr::mesh
