// Onion routing at the client: the mode and its record, announcing the own Ad,
// receiving cells, releasing the mix, putting cells on contacts' connections,
// sending real envelopes over onion routes and the cover tick on keep-alives.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/time_units.h"
#include "client/client.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;

namespace {

constexpr std::size_t kMaxAds = 4097;
constexpr std::size_t kMaxNodeIds = 4096;

// The onion library's randomness, drawn from the client's one source.
class SourceRef final : public onion::Rng {
 public:
  explicit SourceRef(const client::RandomSource& r) : r_(r) {}
  void fill(std::span<std::uint8_t> out) override { r_(out); }

 private:
  const client::RandomSource& r_;
};

// The kinds an onion message may carry: what onion_send sends, sealed or not.
bool onion_kind(std::uint8_t kind) {
  return kind == envelope::kind::kSealed || client::is_sealable(kind);
}

}  // namespace

// ---- Mode and Ads ----

StoreStatus Client::set_onion_mode(std::uint64_t now, onion::Mode mode) {
  onion_.set_mode(mode, static_cast<double>(now) / kSecond);
  return store_->put(k::kOnionMode, as_bytes(onion::mode_text(mode)));
}

void Client::announce_ad() {
  const std::vector<Id32> ids = online_ids();
  announced_ad_ = onion_.my_ad(ids).encode();
  for (const Id32& peer : ids) {
    if (is_quarantined(peer)) continue;
    (void)send_envelope(peer, Envelope{envelope::OnionAd{announced_ad_}});
  }
}

void Client::refresh_ad() {
  if (onion_.my_ad(online_ids()).encode() != announced_ad_) announce_ad();
}

void Client::on_onion_ad(const Id32& sender, const envelope::OnionAd& a) {
  const onion::Ad* stored = onion_.ad_of(sender);
  if (!stored && onion_.ad_count() >= kMaxAds) return;
  const auto decoded = onion::Ad::decode(a.ad);
  if (!decoded) return;
  if (stored && stored->encode() == decoded->encode()) return;
  if (onion_.accept_ad(sender, a.ad)) refresh_ad();
}

// ---- Cells ----

void Client::on_onion_cell(std::uint64_t now, ByteView cell) {
  // The accepted sender keys change only with the Ads or the contacts: rebuilt
  // then, not for every cell.
  std::uint64_t contacts = 0xcbf29ce484222325ull ^ t_.contacts.size();
  for (const auto& [peer, c] : t_.contacts) {
    for (std::size_t i = 0; i < 8; ++i) contacts = (contacts ^ peer[i]) * 0x100000001b3ull;
  }
  const std::pair<std::uint64_t, std::uint64_t> from{onion_.ads_version(), contacts};
  if (accepted_from_ != from) {
    std::set<ByteArray<32>> accepted;
    for (const auto& [peer, c] : t_.contacts) {
      if (const onion::Ad* ad = onion_.ad_of(peer)) accepted.insert(ad->onion_key);
    }
    // Always a present set: an empty one accepts nobody, and no contact has an Ad
    // then, so nothing could be delivered anyway.
    onion_.set_allowed_senders(std::move(accepted));
    accepted_from_ = from;
  }
  // A cell before the first timer pass is still checked against the kept tags.
  if (!onion_.mix().replay_loaded()) (void)onion_.mix().keep_replay(*store_, now / 1000);
  std::optional<onion::Received> got = onion_.receive(cell, now / 1000);
  if (got) {
    if (auto* m = std::get_if<onion::Received::Message>(&got->value)) {
      const auto from = std::find_if(t_.contacts.begin(), t_.contacts.end(), [&](const auto& c) {
        const onion::Ad* ad = onion_.ad_of(c.first);
        return ad && ad->onion_key == m->sender;
      });
      if (from != t_.contacts.end()) {
        const Id32 identity = from->first;
        if (m->surb) onion_.add_reply_block(identity, std::move(*m->surb));
        deliver_onion(now, identity, m->message);
      }
    } else if (auto* r = std::get_if<onion::Received::Reply>(&got->value)) {
      deliver_onion(now, r->contact, r->reply);
    }
  }
  release_mix(now);
}

void Client::deliver_onion(std::uint64_t now, const Id32& sender, ByteView bytes) {
  if (bytes.size() < 2 || !onion_kind(bytes[1])) return;
  const auto env = Envelope::decode(bytes);
  if (env) on_envelope(now, sender, *env);
}

void Client::release_mix(std::uint64_t now) {
  for (const auto& [hop, cell] : onion_.mix().poll(now / 1000)) (void)send_cell(hop, cell);
}

const onion::NodeId& Client::node_id_for(const Id32& identity) const {
  if (node_ids_.size() >= kMaxNodeIds && !node_ids_.contains(identity)) node_ids_.clear();
  const auto [it, fresh] = node_ids_.try_emplace(identity);
  if (fresh) it->second = onion::node_id_of(identity);
  return it->second;
}

bool Client::send_cell(const onion::NodeId& hop, ByteView cell) {
  for (const auto& [identity, conn] : t_.connection_index) {
    if (node_id_for(identity) != hop) continue;
    if (!node_.conn_ref(conn)) return false;
    return send_on_conn(
        identity, Envelope::encode(Envelope{envelope::OnionCell{Bytes(cell.begin(), cell.end())}}));
  }
  return false;
}

// ---- Sending over routes ----

bool Client::has_onion_route(const Id32& peer) const {
  SourceRef rng(random_);
  return !onion_.routes(online_ids(), peer, 1, rng).empty();
}

bool Client::onion_send(const Id32& peer, std::uint8_t kind, ByteView bytes) {
  if (onion_.mode() == onion::Mode::Off || !client::is_sealable(kind) || is_quarantined(peer)) {
    return false;
  }
  if (kind == envelope::kind::kDelivered || kind == envelope::kind::kRead) {
    if (const auto r = onion_.reply(peer, bytes); r && send_cell(r->first, r->second)) return true;
  }
  const auto cells = onion_.build(online_ids(), peer, bytes);
  if (!cells) return false;
  bool sent = false;
  for (const auto& [hop, cell] : *cells) sent = send_cell(hop, cell) || sent;
  (void)onion_.count_real(static_cast<double>(now_) / kSecond);
  return sent;
}

// ---- Cover traffic ----

void Client::onion_tick(std::uint64_t now) {
  // Once per timer pass, before the pass's store sync: the tags of every cell of
  // the pass in one write, so a flood of cells costs no write per cell.
  (void)onion_.mix().keep_replay(*store_, now / 1000);
  if (onion_.mode() == onion::Mode::Off) return;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> shortest;
  for (const auto& [identity, conn] : t_.connection_index) {
    const ConnEntry* e = node_.conn_ref(conn);
    if (!e) continue;
    total += e->conn.stats().keepalive_pings;
    const std::uint64_t iv = e->conn.keepalive_interval();
    shortest = shortest ? std::min(*shortest, iv) : iv;
  }
  const double now_s = static_cast<double>(now) / kSecond;
  onion::cover::CoverScheduler& sched = onion_.scheduler();
  std::optional<onion::CoverTick> tick;
  if (total > keepalive_total_) {
    // A keep-alive just went out: the radio is awake, so the scheduler ticks now.
    sched.interval = 0;
    sched.next_tick = sched.last_tick;
    tick = onion_.poll_cover(now_s);
    sched.interval = shortest ? static_cast<double>(*shortest) / kSecond : 240.0;
    sched.next_tick = sched.last_tick + sched.interval;
  } else if (onion_.mode() == onion::Mode::Maksimal && any_relay_ad_online()) {
    tick = onion_.poll_cover(now_s);
  }
  keepalive_total_ = total;
  if (!tick) return;
  std::vector<onion::CellKind> kinds;
  std::copy_if(tick->kinds.begin(), tick->kinds.end(), std::back_inserter(kinds),
               [](onion::CellKind c) { return c != onion::CellKind::Real; });
  if (kinds.empty()) return;
  for (const auto& [hop, cell] : onion_.cover(online_ids(), kinds)) (void)send_cell(hop, cell);
}

std::optional<std::uint64_t> Client::cover_deadline() const {
  if (onion_.mode() != onion::Mode::Maksimal || !any_relay_ad_online()) return std::nullopt;
  const onion::cover::CoverScheduler& s = onion_.scheduler();
  double at = std::isnan(s.loop_deadline) ? s.next_tick : std::min(s.next_tick, s.loop_deadline);
  at = std::max(at, 0.0) * kSecond;
  if (!(at < 18'446'744'073'709'551'615.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(at);
}

std::optional<std::uint64_t> Client::offline_deadline() const {
  std::optional<std::uint64_t> t = offline().deadline();
  if (const auto c = cover_deadline()) t = t ? std::min(*t, *c) : *c;
  return t;
}

}  // namespace wxr
