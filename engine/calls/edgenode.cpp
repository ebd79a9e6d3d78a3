/*
 * The state machine of one node in the relay tree: it finds a parent, admits children, hands card,
 * ancestry and keys down, and replaces a parent it loses. It does no I/O and reads no clock;
 * frames, closed links and ticks come in with a time, and answers collect in a list until the
 * owner drains it. A search has a candidate list and one current candidate: a good Welcome ends
 * it, while a Redirect, a closed link or a passed deadline moves it on. Nothing here locks, so the
 * owner must serialize the calls.
 */
#include "calls/edgenode.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calls/util.h"

namespace wxr::calls::edgenode {
namespace {

using edgewire::Msg;

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Asking for more entries than the list has copies the whole list.
void append_first(std::vector<std::string>& out, const std::vector<std::string>& from,
                  std::size_t n) {
  out.insert(out.end(), from.begin(),
             from.begin() + static_cast<std::ptrdiff_t>(std::min(n, from.size())));
}

// Keeps the low 32 bits of the time; the same time and salt repeat the same draws.
std::uint32_t seed_of(std::uint64_t now, std::uint32_t salt) {
  return static_cast<std::uint32_t>(now) ^ salt;
}

}  // namespace

// The public key is read from the member, as the parameter has been moved from. So dh_ must be
// declared before own_public_b64_.
EdgeNode::EdgeNode(EdgeConfig config, edgewire::Dh dh)
    : config_(std::move(config)), dh_(std::move(dh)), own_public_b64_(util::b64(dh_.public_key())) {
  capacity_.upload_share = config_.upload_share;
  capacity_.upload_kbps = config_.upload_kbps;
  capacity_.metered = config_.metered;
  capacity_.super_relay = config_.super_relay;
}

// ---- output ----

void EdgeNode::send(std::string_view to, const Msg& msg) {
  out_.push_back({EdgeOut::Send{std::string(to), msg.encode()}});
}

void EdgeNode::send_children(const Msg& msg) {
  if (capacity_.children.empty()) return;
  // Encoded once and copied per child. Keys cannot go this way, because they are sealed separately
  // for each link.
  const Bytes bytes = msg.encode();
  for (const auto& [id, child] : capacity_.children) out_.push_back({EdgeOut::Send{id, bytes}});
}

std::vector<EdgeOut> EdgeNode::drain() {
  std::vector<PeerChild> now_children;
  now_children.reserve(capacity_.children.size());
  for (const auto& [id, child] : capacity_.children)
    now_children.push_back({id, child.slot, child.lo});
  auto now_parent = parent_id();
  // Compares with the last report, so several changes between two drains give one Peers output,
  // and a child that left and returned unchanged gives none.
  if (now_children != reported_children_ || now_parent != reported_parent_) {
    // Both values are copied here because the next output takes the originals.
    reported_children_ = now_children;
    reported_parent_ = now_parent;
    out_.push_back({EdgeOut::Peers{std::move(now_children), std::move(now_parent)}});
  }
  return std::exchange(out_, {});
}

// ---- searching ----

void EdgeNode::join(std::uint64_t now, std::vector<std::string> list) {
  if (!active_) {
    candidates_ = std::move(list);
    return;
  }
  start_search(now, std::move(list), false);
}

// Leaves a present parent in place, so a node can look for a better one while still being served.
// The counters start again because the Welcomed event reports them per search.
void EdgeNode::start_search(std::uint64_t now, std::vector<std::string> list, bool failing_over) {
  candidates_ = std::move(list);
  current_.reset();
  deadline_ = 0;
  cand_bytes_ = 0;
  attempts_ = 0;
  failing_over_ = failing_over;
  // A search started now supersedes a delayed one still pending.
  retry_.reset();
  try_next(now);
}

void EdgeNode::try_next(std::uint64_t now) {
  if (!active_ || !candidates_) return;
  std::optional<std::string_view> pid;
  if (parent_) pid = parent_->id;
  // Parent, children and backed-off peers are passed over, and the entry returned has already left
  // the list.
  auto c = edge::next_candidate(*candidates_, config_.me, pid, capacity_.children, backoff_, now);
  // Redirects do not reset attempts_, so a chain of peers pointing at one another still ends at
  // the limit.
  if (c && attempts_ < kMaxAttempts) {
    std::uint64_t timeout = kAttemptMs;
    // The warm mark is used up by the first attempt, whatever its result. Only a failover gives
    // that attempt its own timeout.
    if (warm_ && *warm_ == *c) {
      warm_.reset();
      if (failing_over_) timeout = kWarmAttemptMs;
    }
    ++attempts_;
    deadline_ = now + timeout;
    current_ = *c;
    send(*c, Msg::Hello{own_public_b64_, attempts_, config_.low, failing_over_});
    return;
  }
  // A search made while attached ends quietly here and the present parent stays.
  if (parent_) {
    candidates_.reset();
    current_.reset();
    return;
  }
  search_failed(now);
}

void EdgeNode::search_failed(std::uint64_t now) {
  std::vector<std::string> list;
  // Standbys go before ancestors in the list for the retry.
  for (const auto* from : {&sb_, &up_}) {
    for (const auto& id : *from) {
      if (id != config_.me) list.push_back(id);
    }
  }
  candidates_.reset();
  current_.reset();
  event(EdgeEvent::Lost{});
  // Without this the retry would skip the peers that refused during the failed search.
  backoff_.clear();
  util::Mulberry32 rng(seed_of(now, kRetrySeed));
  // The wait is the fixed minimum plus a random part of the span; tick starts the search once it
  // has passed.
  retry_at_ = now + static_cast<std::uint64_t>(std::floor(kRetryMinMs + kRetrySpanMs * rng.next()));
  if (list.empty()) list.push_back(config_.host_id);
  retry_ = std::move(list);
}

std::optional<std::uint64_t> EdgeNode::retry_at() const {
  // retry_at_ keeps its old value after a retry has started, so it is reported only while a list
  // is waiting.
  if (!retry_) return std::nullopt;
  return retry_at_;
}

// ---- receiving ----

void EdgeNode::on_frame(std::uint64_t now, std::string_view from, ByteView bytes) {
  if (!active_) return;
  const auto m = Msg::decode(bytes, kMaxFrame);
  if (!m) return;
  const bool small = bytes.size() <= kMaxSmall;
  if (const auto* hello = m->as<Msg::Hello>(); hello && small) {
    admit(now, from, *hello);
    return;
  }
  if (const auto* b = m->as<Msg::Beat>(); b && small) {
    // A beat from a peer that is not a child changes nothing.
    const auto it = capacity_.children.find(from);
    if (it != capacity_.children.end()) {
      it->second.last = now;
      it->second.spare = b->spare;
      it->second.lo = b->lo;
    }
    return;
  }
  // A Bye from a peer that is not a child goes on to the parent handling below.
  if (m->as<Msg::Bye>() && capacity_.children.contains(from)) {
    remove_child(from);
    return;
  }
  ctl_bytes_ += bytes.size();
  if (candidates_ && current_ && *current_ == from) {
    // Counted before the Welcome is handled, so the total in the Welcomed event includes the
    // Welcome itself.
    cand_bytes_ += bytes.size();
    // A Welcome or Redirect has effect only when it comes from the peer being asked right now;
    // late answers from earlier candidates are dropped.
    if (const auto* w = m->as<Msg::Welcome>()) return attach(now, from, *w);
    if (const auto* r = m->as<Msg::Redirect>()) return redirected(now, from, *r);
  }
  if (parent_ && parent_->id == from) from_parent(now, *m);
}

void EdgeNode::from_parent(std::uint64_t now, const Msg& m) {
  // Whatever the parent sends proves it alive, even a message that none of the branches handles.
  parent_heard_ = now;
  if (const auto* k = m.as<Msg::Keys>()) {
    keys_from_above(parent_->key, k->keys);
  } else if (const auto* c = m.as<Msg::Card>()) {
    card_rule(c->card, c->chain);
  } else if (const auto* u = m.as<Msg::Up>()) {
    // The parent sends its own ancestors, so its id goes in front: parent P with G, R above it
    // gives P, G, R here, cut to kMaxUp.
    std::vector<std::string> up{parent_->id};
    append_first(up, u->up, kMaxUp - 1);
    set_up(std::move(up), u->sb);
  } else if (m.as<Msg::Bye>()) {
    parent_lost(now);
  }
}

// ---- admission ----

bool EdgeNode::hello_allowed(std::uint64_t now) {
  // The window opens with the first hello after the previous one ran out and does not slide.
  // Hellos over the limit are counted too.
  if (since(now, hello_window_) <= kHelloWindowMs) {
    // Stops at the maximum, since wrapping to 0 would open the limit again within the window.
    if (hello_count_ < std::numeric_limits<std::uint32_t>::max()) ++hello_count_;
    return hello_count_ <= (config_.core ? kHellosPerWindowCore : kHellosPerWindow);
  }
  hello_window_ = now;
  hello_count_ = 1;
  return true;
}

void EdgeNode::admit(std::uint64_t now, std::string_view from, const Msg::Hello& hello) {
  // The rate limit comes before any key agreement, so a flood costs no X25519.
  if (!hello_allowed(now)) return;
  // A node cannot serve without a card and keys to hand over, nor without a parent of its own
  // unless it is the core. Taking its parent or an ancestor as a child would close a loop.
  const bool unable = !card_ || keys_.empty() || (!parent_ && !config_.core) ||
                      (parent_ && parent_->id == from) || contains(up_, from);
  const auto slot = unable ? std::nullopt : capacity_.admit(hello.low, hello.fo);
  if (!slot) return redirect(now, from);
  const auto d = util::unb64(hello.d);
  // A key that does not decode to 32 bytes gets no answer at all, not even a redirect.
  if (!d || d->size() != 32) return;
  // The joiner's key goes second and the parent's third, and attach keeps that order from its
  // side, so both ends derive the same link key.
  auto link = dh_.link_key(*d, *d, dh_.public_key(), config_.meeting);
  if (!link) return;

  // Admission counts as the first beat, which gives the child the full silence limit to send a
  // real one. A repeated hello replaces the old entry.
  capacity_.children.insert_or_assign(std::string(from), edge::EdgeChild{now, 0, *slot, false});
  Msg::Welcome w;
  w.a = *slot == edge::Slot::Audio;
  w.card = card_;
  w.chain = chain_;
  w.d = own_public_b64_;
  w.keys = edgewire::seal_keys(*link, keys_);
  w.low = *slot == edge::Slot::Low;
  w.sb = child_standbys();
  w.up = up_;
  // Comes after seal_keys because the link key is moved away here.
  links_.insert_or_assign(std::string(from), std::move(*link));
  send(from, w);
}

void EdgeNode::redirect(std::uint64_t now, std::string_view to) {
  std::vector<std::string> extra;
  // The core offers relays from its source settings; other nodes offer their own standbys.
  if (config_.core) {
    append_first(extra, relays_, 3);
  } else {
    append_first(extra, sb_, 2);
  }
  util::Mulberry32 rng(seed_of(now, kRedirectSeed));
  send(to, Msg::Redirect{edge::redirect_targets(capacity_.children, now, extra, rng)});
}

std::vector<std::string> EdgeNode::child_standbys() const {
  std::vector<std::string> out;
  if (config_.core) {
    append_first(out, relays_, 4);
    return out;
  }
  // The parent leads the list because it is the child's grandparent, and it uses one of the kMaxSb
  // places.
  if (parent_) out.push_back(parent_->id);
  append_first(out, sb_, kMaxSb - out.size());
  return out;
}

// ---- attaching ----

void EdgeNode::attach(std::uint64_t now, std::string_view from, const Msg::Welcome& w) {
  // A bad or low-order "d" gives no link: the welcome is ignored and the attempt
  // runs out.
  const auto d = util::unb64(w.d);
  if (!d || d->size() != 32) return;
  // Own key second, the parent's third: the mirror of the call in admit.
  auto link = dh_.link_key(*d, dh_.public_key(), *d, config_.meeting);
  if (!link) return;
  std::vector<std::string> new_up{std::string(from)};
  append_first(new_up, w.up, kMaxUp - 1);
  // Skips the first entry, the sender, and looks for this node among its ancestors. If this is A
  // and B reports C, A above it, B hangs below A and must not become its parent.
  const bool loop = std::find(new_up.begin() + 1, new_up.end(), config_.me) != new_up.end();
  if (loop || capacity_.children.contains(from)) {
    // The sender has already entered this node as a child; the Bye frees that slot.
    send(from, Msg::Bye{});
    try_next(now);
    return;
  }
  // The old parent is released only once the new one has passed the checks, so a failed upgrade
  // costs nothing.
  if (parent_ && parent_->id != from) send(parent_->id, Msg::Bye{});
  // Must be set before the keys are opened, as they are read with parent_->key, and before set_up,
  // which looks at the parent to choose the warm target.
  parent_ = Parent{std::string(from), std::move(*link), w.low, w.a};
  candidates_.reset();
  current_.reset();
  parent_heard_ = now;
  if (w.card) card_rule(*w.card, w.chain);
  keys_from_above(parent_->key, w.keys);
  // Read before new_up is moved away below.
  depth_ = new_up.size();
  set_up(std::move(new_up), w.sb);
  if (!welcomed_) {
    welcomed_ = true;
    welcomed_at_ = now;
  }
  event(EdgeEvent::Welcomed{std::string(from), depth_, cand_bytes_, attempts_, w.low});
  // Tells the new parent at once about spare places and the need for the low layer, without
  // waiting for the next second.
  beat();
}

void EdgeNode::redirected(std::uint64_t now, std::string_view from, const Msg::Redirect& r) {
  // Refused first, so try_next passes over this peer even if the new list names it again.
  backoff_.refuse(from, now);
  std::vector<std::string> list;
  // Suggestions go before the node's own remaining candidates: a, b offered while x, y wait gives
  // a, b, x, y, each part cut to kRedirectTake.
  append_first(list, r.to, kRedirectTake);
  append_first(list, *candidates_, kRedirectTake);
  candidates_ = std::move(list);
  try_next(now);
}

void EdgeNode::set_up(std::vector<std::string> up, const std::vector<std::string>& sb) {
  // Compared before up is moved into up_; afterwards the old list is gone.
  const bool same = up == up_;
  sb_.clear();
  for (const auto& s : sb) {
    if (sb_.size() == kMaxSb) break;
    // Standbys exclude this node and its ancestors, which are already known from the up list.
    if (s != config_.me && !contains(up, s)) sb_.push_back(s);
  }
  up_ = std::move(up);
  if (!config_.core && parent_) {
    auto w = edge::warm_target(config_.me, parent_->id, up_, sb_);
    // Asks for a connection only when the target changes, so repeated Up messages do not queue
    // repeated requests.
    if (w && w != warm_) {
      warm_ = w;
      out_.push_back({EdgeOut::Connect{std::move(*w)}});
    }
  }
  // An unchanged up list is not sent on, so a repeated message from above stops here.
  if (!same) send_children(Msg::Up{child_standbys(), up_});
}

// ---- stage and keys ----

void EdgeNode::card_rule(const edgewire::Card& card, const std::optional<edgewire::Chain>& chain) {
  const std::span<const chain::SuccCert> certs =
      chain ? std::span<const chain::SuccCert>(*chain) : std::span<const chain::SuccCert>();
  // Runs before anything is stored or forwarded, so a card that fails the check leaves the state
  // alone and does not travel further down.
  auto st = stage::verify_stage(card.c, card.s, config_.meeting, config_.host_sig_pub, certs);
  if (!st) return;
  // An older stage is dropped; an equal one is accepted and sent on again.
  if (stage_ && st->v < stage_->v) return;
  // The flag makes the event happen once, however many later cards list the identity.
  if (config_.identity && !invited_ && contains(st->r, *config_.identity)) {
    invited_ = true;
    event(EdgeEvent::Invited{});
  }
  stage_ = std::move(st);
  card_ = card;
  chain_ = chain;
  send_children(Msg::Card{card, chain});
}

void EdgeNode::keys_from_above(const Secret<32>& link, std::string_view sealed) {
  auto k = edgewire::open_keys(link, sealed);
  if (!k) return;
  while (k->size() > kMaxEpochs) k->erase(k->begin());
  // Children are sent keys only when something new was kept, so a repeated bundle goes no further.
  if (merge_keys(std::move(*k))) pass_keys_down();
}

// Adds what is not yet held, drops the lowest epochs over the limit and tells whether an addition
// survived. If the table is full from epoch 5 up, an incoming epoch 3 is added, trimmed again and
// does not count.
bool EdgeNode::merge_keys(edgewire::EpochKeys incoming) {
  std::vector<std::int64_t> touched;
  for (auto& [epoch, ids] : incoming) {
    auto [held, fresh] = keys_.try_emplace(epoch);
    bool added = fresh;
    for (auto& [id, key] : ids) {
      // try_emplace leaves key alone when the id is held: held keys never change.
      if (held->second.try_emplace(id, std::move(key)).second) added = true;
    }
    if (added) touched.push_back(epoch);
  }
  while (keys_.size() > kMaxEpochs) keys_.erase(keys_.begin());
  return std::any_of(touched.begin(), touched.end(),
                     [this](std::int64_t e) { return keys_.contains(e); });
}

// Sends the whole key table, sealed anew for each child because every link has its own key.
void EdgeNode::pass_keys_down() {
  for (const auto& [id, child] : capacity_.children) {
    const auto link = links_.find(id);
    if (link == links_.end()) continue;
    send(id, Msg::Keys{edgewire::seal_keys(link->second, keys_)});
  }
}

void EdgeNode::set_source(edgewire::Card card, edgewire::Chain chain, edgewire::EpochKeys keys,
                          std::vector<std::string> relays) {
  relays_ = std::move(relays);
  // The same card body again sends nothing to the children, and one that does not parse leaves the
  // previous card in place. The keys below are merged in either case.
  if (!card_ || card_->c != card.c) {
    if (auto st = stage::parse_body(card.c)) {
      stage_ = std::move(st);
      card_ = std::move(card);
      chain_ = std::move(chain);
      send_children(Msg::Card{*card_, chain_});
    }
  }
  if (merge_keys(std::move(keys))) pass_keys_down();
}

// ---- losing and keeping links ----

void EdgeNode::parent_lost(std::uint64_t now) {
  if (config_.core || !parent_ || !active_) return;
  // The id is moved out first because the reset destroys it, and both the event and the candidate
  // list need it.
  std::string lost = std::move(parent_->id);
  parent_.reset();  // wipes the link key
  event(EdgeEvent::Failover{lost});
  auto list = edge::failover_candidates(config_.me, lost, up_, sb_, config_.host_id);
  // Marks the search as a failover, which lets a full parent answer with an audio slot.
  start_search(now, std::move(list), true);
}

void EdgeNode::beat() {
  if (!parent_) return;
  // The need for the low layer climbs the tree: one low child anywhere below makes each parent
  // above it report lo in turn.
  const bool lo =
      std::any_of(capacity_.children.begin(), capacity_.children.end(),
                  [](const auto& kv) { return kv.second.slot == edge::Slot::Low || kv.second.lo; });
  // Freshness is measured at the last one-second mark; a child heard after that mark has age 0 and
  // counts.
  send(parent_->id, Msg::Beat{lo, capacity_.spare(last_second_)});
}

// Clears the child's entry and its link key together and does nothing for an unknown id. The child
// itself is not told.
void EdgeNode::remove_child(std::string_view id) {
  if (const auto it = capacity_.children.find(id); it != capacity_.children.end()) {
    capacity_.children.erase(it);
  }
  if (const auto it = links_.find(id); it != links_.end()) links_.erase(it);
}

void EdgeNode::tick(std::uint64_t now) {
  if (!active_) return;
  // Handled before the deadline test, so a due retry sends its first hello within this tick.
  if (retry_ && now >= retry_at_) {
    auto list = std::move(*retry_);
    start_search(now, std::move(list), false);
  }
  // The current candidate did not answer in time; the next one is asked, or the search ends.
  if (candidates_ && now >= deadline_) try_next(now);
  if (parent_ && !config_.core && since(now, parent_heard_) > config_.silent_ms) parent_lost(now);
  // A node with only an audio slot looks for video from time to time, but not while another search
  // is running.
  if (parent_ && parent_->audio && !candidates_ && since(now, last_upgrade_) > kUpgradeMs) {
    last_upgrade_ = now;
    std::vector<std::string> list;
    const auto consider = [&](const std::string& id) {
      if (id != parent_->id && id != config_.me) list.push_back(id);
    };
    for (const auto& s : sb_) consider(s);
    for (std::size_t i = 1; i < up_.size() && i <= 2; ++i) consider(up_[i]);
    consider(config_.host_id);
    // Not marked as a failover, so the search cannot end in another audio slot.
    start_search(now, std::move(list), false);
  }
  if (since(now, last_second_) >= kSecondMs) {
    last_second_ = now;
    beat();
    // The beat has already gone out, so places freed by dead children show up in the next one.
    for (const auto& id : capacity_.dead_children(now)) remove_child(id);
  }
}

void EdgeNode::link_closed(std::uint64_t now, std::string_view peer) {
  // Done even after leave, unlike the search steps below.
  remove_child(peer);
  if (!active_) return;
  if (parent_ && parent_->id == peer) {
    parent_lost(now);
  } else if (candidates_ && current_ && *current_ == peer) {
    // A closed link is taken as a refusal at once, without waiting for the deadline.
    try_next(now);
  }
}

void EdgeNode::heard_from_parent(std::string_view id, std::uint64_t at) {
  // The id is checked because the parent may have changed since the caller looked it up, and the
  // time only moves forward, so an old media time cannot undo a newer frame.
  if (parent_ && parent_->id == id && at > parent_heard_) parent_heard_ = at;
}

// The byes are only queued, so the owner must drain once more. After that, frames and ticks are
// ignored.
void EdgeNode::leave() {
  if (parent_) send(parent_->id, Msg::Bye{});
  send_children(Msg::Bye{});
  active_ = false;
}

std::optional<std::string> EdgeNode::parent_id() const {
  if (!parent_) return std::nullopt;
  return parent_->id;
}

std::size_t EdgeNode::state_bytes() const {
  // An estimate with fixed sizes per key and per child: two keys and three children count 72 + 192
  // = 264, plus the card and the id texts.
  std::size_t n = 36 * edgewire::key_count(keys_);
  if (card_) n += card_->c.size() + card_->s.size();
  for (const auto& s : up_) n += s.size();
  for (const auto& s : sb_) n += s.size();
  return n + 64 * capacity_.children.size();
}

}  // namespace wxr::calls::edgenode
