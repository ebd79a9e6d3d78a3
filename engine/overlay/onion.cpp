#include "overlay/onion.h"

#include <algorithm>
#include <cmath>

#include "keys/blake3.h"
#include "keys/crypto.h"
#include "overlay/onion_crypto.h"
#include "overlay/onion_sealed.h"

namespace wxr::onion {

namespace {

constexpr std::string_view kNodeContext = "wxr/v3/onion-node";
constexpr std::string_view kSecretContext = "wxr/v3/onion-sk";

Secret<32> onion_secret_of(const Secret<32>& seed) {
  return blake3::derive_key(kSecretContext, seed.view());
}

std::unique_ptr<Rng> or_os(std::unique_ptr<Rng> rng) {
  return rng ? std::move(rng) : std::make_unique<OsRng>();
}

}  // namespace

std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "off") return Mode::Off;
  if (text == "seimbang") return Mode::Seimbang;
  if (text == "maksimal") return Mode::Maksimal;
  return std::nullopt;
}

std::string_view mode_text(Mode mode) {
  switch (mode) {
    case Mode::Off:
      return "off";
    case Mode::Seimbang:
      return "seimbang";
    case Mode::Maksimal:
      return "maksimal";
  }
  return "seimbang";
}

std::uint8_t cover_level(Mode mode) {
  switch (mode) {
    case Mode::Off:
      return cover::kLevelOff;
    case Mode::Maksimal:
      return cover::kLevelMaximal;
    case Mode::Seimbang:
      break;
  }
  return cover::kLevelBalanced;
}

NodeId node_id_of(const ByteArray<32>& identity_key) {
  return blake3::derive_key(kNodeContext, identity_key).array();
}

Onion::Onion(const Secret<32>& identity_seed, const ByteArray<32>& identity_key, Mode mode,
             double now_s, std::unique_ptr<Rng> rng)
    : rng_(or_os(std::move(rng))),
      onion_secret_(onion_secret_of(identity_seed)),
      onion_public_(crypto::x25519_base(onion_secret_)),
      node_id_(node_id_of(identity_key)),
      mix_(onion_secret_.clone(), kReplayCapacity, kDelayCapMs),
      scheduler_(now_s, cover_level(mode)),
      mode_(mode) {}

void Onion::set_mode(Mode mode, double now_s) {
  mode_ = mode;
  scheduler_ = cover::CoverScheduler(now_s, cover_level(mode));
}

bool Onion::accept_ad(const ContactKey& contact, ByteView bytes) {
  auto ad = Ad::decode(bytes);
  if (!ad) return false;
  // A key that yields no shared secret would make every cell over it fail, or worse, be
  // readable by anyone; such an advertisement is refused whole.
  if (!crypto::x25519(onion_secret_, ad->onion_key)) return false;
  const NodeId advertiser = node_id_of(contact);
  std::set<NodeId> seen;
  std::vector<Link> links;
  for (auto& l : ad->links) {
    if (l.node == advertiser || !seen.insert(l.node).second) continue;
    if (!crypto::x25519(onion_secret_, l.key)) return false;
    links.push_back(std::move(l));
  }
  ad->links = std::move(links);
  ads_[contact] = std::move(*ad);
  ++ads_version_;
  return true;
}

const Ad* Onion::ad_of(const ContactKey& contact) const {
  auto it = ads_.find(contact);
  return it == ads_.end() ? nullptr : &it->second;
}

void Onion::add_reply_block(const ContactKey& contact, Surb surb) {
  auto& list = held_surbs_[contact];
  list.push_back(std::move(surb));
  while (list.size() > max_surbs_) list.pop_front();
}

std::size_t Onion::reply_blocks_from(const ContactKey& contact) const {
  auto it = held_surbs_.find(contact);
  return it == held_surbs_.end() ? 0 : it->second.size();
}

Ad Onion::my_ad(const std::vector<ContactKey>& online) const {
  Ad out;
  for (const auto& c : online) {
    const Ad* ad = ad_of(c);
    if (!ad || !ad->relay) continue;
    Link l;
    l.node = node_id_of(c);
    l.key = ad->onion_key;
    for (std::size_t i = 0; i < ad->links.size() && i < kAdMaxNeighbours; ++i)
      l.neighbours.push_back(ad->links[i].node);
    out.links.push_back(std::move(l));
    if (out.links.size() == kAdMaxLinks) break;
  }
  out.onion_key = onion_public_;
  out.relay = relay_enabled_ && full_power();
  return out;
}

std::uint32_t Onion::hop_delay(Rng& rng) const {
  if (mode_ != Mode::Maksimal) return 0;
  const double d = std::min(-500.0 * std::log(1.0 - rng.unit()), 5000.0);
  return static_cast<std::uint32_t>(d);
}

std::vector<Route> Onion::routes(const std::vector<ContactKey>& online, const ContactKey& dest,
                                 std::size_t wanted, Rng& rng) const {
  const Ad* dest_ad = ad_of(dest);
  if (!dest_ad || wanted == 0) return {};
  const NodeId dest_node = node_id_of(dest);
  std::map<NodeId, std::set<NodeId>> graph;
  std::map<NodeId, ByteArray<32>> keys;
  // Keys a contact states for itself are not overridden by what others claim for it.
  std::set<NodeId> firm;
  std::vector<NodeId> firsts;
  std::vector<NodeId> exits;
  auto edge = [&](const NodeId& a, const NodeId& b) {
    if (a == b) return;
    graph[a].insert(b);
    graph[b].insert(a);
  };
  auto claim = [&](const NodeId& n, const ByteArray<32>& k) {
    if (!firm.contains(n)) keys[n] = k;
  };
  for (const auto& c : online) {
    if (c == dest) continue;
    const Ad* ad = ad_of(c);
    if (!ad) continue;
    const NodeId cn = node_id_of(c);
    keys[cn] = ad->onion_key;
    firm.insert(cn);
    if (ad->relay) firsts.push_back(cn);
    for (const auto& l : ad->links) {
      claim(l.node, l.key);
      edge(cn, l.node);
      for (const auto& m : l.neighbours) edge(l.node, m);
    }
  }
  for (const auto& l : dest_ad->links) {
    claim(l.node, l.key);
    exits.push_back(l.node);
    for (const auto& m : l.neighbours) edge(l.node, m);
  }
  auto adjacent = [&](const NodeId& a, const NodeId& b) {
    auto it = graph.find(a);
    return it != graph.end() && it->second.contains(b);
  };
  auto is_exit = [&](const NodeId& n) { return std::ranges::find(exits, n) != exits.end(); };
  auto banned = [&](const NodeId& n) { return n == node_id_ || n == dest_node; };

  std::vector<std::vector<NodeId>> chosen;
  for (std::size_t len = 3; len >= 1 && chosen.empty(); --len) {
    std::vector<std::vector<NodeId>> cands;
    for (const auto& r1 : firsts) {
      if (banned(r1)) continue;
      if (len == 1) {
        if (is_exit(r1)) cands.push_back({r1});
      } else if (len == 2) {
        for (const auto& r2 : exits)
          if (!banned(r2) && r2 != r1 && adjacent(r1, r2)) cands.push_back({r1, r2});
      } else {
        auto nb = graph.find(r1);
        if (nb == graph.end()) continue;
        for (const auto& r3 : exits) {
          if (banned(r3) || r3 == r1) continue;
          for (const auto& r2 : nb->second)
            if (!banned(r2) && r2 != r1 && r2 != r3 && adjacent(r2, r3) && keys.contains(r2))
              cands.push_back({r1, r2, r3});
        }
      }
    }
    for (std::size_t i = cands.size(); i >= 2; --i) std::swap(cands[i - 1], cands[rng.below(i)]);
    std::set<NodeId> used;
    for (const auto& cand : cands) {
      if (chosen.size() >= wanted) break;
      if (std::ranges::any_of(cand, [&](const NodeId& n) { return used.contains(n); })) continue;
      used.insert(cand.begin(), cand.end());
      chosen.push_back(cand);
    }
    if (len == 1) break;
  }
  std::vector<Route> out;
  for (const auto& c : chosen) {
    Route r;
    for (const auto& n : c)
      if (auto it = keys.find(n); it != keys.end()) r.emplace_back(n, it->second);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::vector<OutCell>> Onion::build(const std::vector<ContactKey>& online,
                                                 const ContactKey& dest, ByteView message) {
  if (mode_ == Mode::Off || ads_.empty()) return std::nullopt;
  const Ad* dest_ad = ad_of(dest);
  if (!dest_ad) return std::nullopt;
  const ByteArray<32> recipient = dest_ad->onion_key;
  const auto rs = routes(online, dest, 2, *rng_);
  if (rs.empty()) {
    last_route_len_ = 0;
    return std::nullopt;
  }
  last_route_len_ = rs.front().size();
  const std::size_t count =
      message.empty() ? 1 : (message.size() + kFragmentData - 1) / kFragmentData;
  if (count > kMaxFragments) return std::nullopt;
  MessageId id{};
  rng_->fill(id);
  const NodeId dest_node = node_id_of(dest);

  std::optional<std::vector<OutCell>> result;
  std::vector<OutCell> cells;
  bool ok = true;
  for (const auto& route : rs) {
    if (route.empty()) {
      ok = false;
      break;
    }
    std::vector<Hop> fwd;
    for (const auto& [n, k] : route) fwd.push_back(Hop{n, k, hop_delay(*rng_)});
    fwd.push_back(Hop{dest_node, recipient, 0});
    std::vector<Hop> back;
    for (auto it = route.rbegin(); it != route.rend(); ++it) back.push_back(Hop{it->first, it->second, 0});
    back.push_back(Hop{node_id_, onion_public_, 0});
    for (std::size_t i = 0; i < count && ok; ++i) {
      const std::size_t off = i * kFragmentData;
      const std::size_t len = std::min(kFragmentData, message.size() - std::min(off, message.size()));
      Bytes frag(id.begin(), id.end());
      frag.push_back(static_cast<std::uint8_t>(i));
      frag.push_back(static_cast<std::uint8_t>(count));
      if (len) frag.insert(frag.end(), message.begin() + off, message.begin() + off + len);
      std::optional<Surb> surb;
      if (i == 0) {
        auto pair = surb::create(back, *rng_);
        if (!pair) {
          ok = false;
          break;
        }
        reply_ids_.push_back(pair->secret.id);
        reply_owners_[pair->secret.id] = dest;
        mix_.surbs().insert(std::move(pair->secret));
        surb = std::move(pair->surb);
      }
      auto sealed = sealed::seal(onion_secret_, recipient, surb ? &*surb : nullptr, frag, *rng_);
      if (!sealed) {
        ok = false;
        break;
      }
      auto cell = sphinx::create_cell(fwd, FinalHop{FinalHop::Deliver{}}, *sealed, *rng_);
      if (!cell) {
        ok = false;
        break;
      }
      cells.emplace_back(route.front().first, std::move(*cell));
    }
    if (!ok) break;
  }
  while (reply_ids_.size() > kMaxReplyIds) {
    const ReplyId old = reply_ids_.front();
    reply_ids_.pop_front();
    reply_owners_.erase(old);
    mix_.surbs().remove(old);
  }
  if (!ok) return std::nullopt;
  cells_sent_ += cells.size();
  return cells;
}

std::optional<OutCell> Onion::reply(const ContactKey& contact, ByteView reply) {
  if (reply.size() > kMaxReply) return std::nullopt;
  auto it = held_surbs_.find(contact);
  if (it == held_surbs_.end() || it->second.empty()) return std::nullopt;
  Surb surb = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) held_surbs_.erase(it);
  Bytes area;
  area.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
  area.push_back(static_cast<std::uint8_t>(reply.size()));
  area.insert(area.end(), reply.begin(), reply.end());
  auto out = surb.wrap(area, *rng_);
  if (!out) return std::nullopt;
  ++cells_sent_;
  return std::move(*out);
}

std::vector<OutCell> Onion::cover(const std::vector<ContactKey>& online,
                                  const std::vector<CellKind>& kinds) {
  std::vector<std::pair<NodeId, const Ad*>> cands;
  for (const auto& c : online)
    if (const Ad* ad = ad_of(c); ad && ad->relay) cands.emplace_back(node_id_of(c), ad);
  std::vector<OutCell> out;
  if (cands.empty()) return out;
  for (const CellKind kind : kinds) {
    const auto& [cn, ad] = cands[rng_->below(cands.size())];
    std::vector<Hop> hops{Hop{cn, ad->onion_key, hop_delay(*rng_)}};
    for (const auto& l : ad->links) {
      if (l.node == node_id_) continue;
      hops.push_back(Hop{l.node, l.key, hop_delay(*rng_)});
      break;
    }
    if (kind == CellKind::Loop) hops.push_back(Hop{node_id_, onion_public_, 0});
    if (kind != CellKind::Loop && kind != CellKind::Drop) continue;
    Bytes payload(kMessageLen);
    rng_->fill(payload);
    auto cell = sphinx::create_cell(hops, FinalHop{FinalHop::Drop{}}, payload, *rng_);
    if (cell) out.emplace_back(cn, std::move(*cell));
  }
  cover_cells_ += out.size();
  return out;
}

std::uint32_t Onion::power_word() const {
  std::uint32_t w = (relay_enabled_ && charging_) ? 1 : 0;
  if (unmetered_) w |= 1u << 8;
  if (saver_) w |= 1u << 16;
  return w;
}

std::optional<CoverTick> Onion::poll_cover(double now_s) {
  return scheduler_.poll(now_s, power_word(), *rng_);
}

CoverTick Onion::count_real(double now_s) {
  ++scheduler_.pending_real;
  return scheduler_.tick(cover::kReasonReal, power_word(), *rng_, now_s);
}

std::optional<Received> Onion::receive(ByteView cell, std::uint64_t now_ms) {
  auto out = mix_.receive(cell, now_ms, power_word());
  if (!out) return std::nullopt;
  if (std::holds_alternative<MixOutput::Queued>(out->value)) {
    ++cells_relayed_;
    return std::nullopt;
  }
  if (auto* r = std::get_if<MixOutput::Reply>(&out->value)) {
    auto owner = reply_owners_.find(r->id);
    if (owner == reply_owners_.end()) return std::nullopt;
    const ContactKey contact = owner->second;
    reply_owners_.erase(owner);
    const std::size_t len = (std::size_t{r->area[0]} << 8) | r->area[1];
    if (len + 2 > r->area.size()) return std::nullopt;
    return Received{Received::Reply{contact, Bytes(r->area.begin() + 2, r->area.begin() + 2 + len)}};
  }
  if (auto* d = std::get_if<MixOutput::Deliver>(&out->value)) {
    auto opened = sealed::open(onion_secret_, d->message);
    if (!opened) return std::nullopt;
    return take_fragment(opened->sender, opened->message, std::move(opened->surb));
  }
  return std::nullopt;
}

void Onion::drop_reassembly(const ReasmKey& key) {
  reasm_.erase(key);
  if (auto it = std::ranges::find(reasm_keys_, key); it != reasm_keys_.end()) reasm_keys_.erase(it);
}

std::optional<Received> Onion::take_fragment(const ByteArray<32>& sender, ByteView plain,
                                             std::optional<Surb> surb) {
  if (plain.size() < kFragmentHeader) return std::nullopt;
  if (allowed_ && !allowed_->contains(sender)) return std::nullopt;
  ReasmKey key{sender, {}};
  std::copy_n(plain.begin(), 8, key.second.begin());
  const std::uint8_t index = plain[8];
  const std::uint8_t count = plain[9];
  if (index >= count || count > kMaxFragments) return std::nullopt;
  if (completed_.contains(key)) return std::nullopt;
  auto it = reasm_.find(key);
  if (it == reasm_.end()) {
    const auto mine = std::ranges::count_if(reasm_keys_, [&](const ReasmKey& k) { return k.first == sender; });
    if (static_cast<std::size_t>(mine) >= kMaxReassembliesPerSender) return std::nullopt;
    while (reasm_.size() >= kMaxReassemblies) {
      reasm_.erase(reasm_keys_.front());
      reasm_keys_.pop_front();
    }
    reasm_keys_.push_back(key);
    it = reasm_.emplace(key, Reasm{count, {}, std::nullopt}).first;
  }
  Reasm& r = it->second;
  if (r.count != count) return std::nullopt;
  r.fragments[index] = Bytes(plain.begin() + kFragmentHeader, plain.end());
  if (surb) r.surb = std::move(*surb);
  if (r.fragments.size() < r.count) return std::nullopt;
  Received::Message msg{sender, {}, std::move(r.surb)};
  for (const auto& [i, bytes] : r.fragments) msg.message.insert(msg.message.end(), bytes.begin(), bytes.end());
  drop_reassembly(key);
  while (completed_.size() >= kMaxCompleted) {
    completed_.erase(completed_keys_.front());
    completed_keys_.pop_front();
  }
  completed_.insert(key);
  completed_keys_.push_back(key);
  return Received{std::move(msg)};
}

}  // namespace wxr::onion
