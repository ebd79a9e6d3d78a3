/*
 * Runs iterative lookups and the put phase that can follow one. An operation lives in ops_ and
 * holds a candidate list, which step sorts by XOR distance to the target before it queries the
 * nearest unasked nodes. Answers come in through op_response and expiries through on_timeout; both
 * update candidate states and call step again until lookup_done holds. finish then reports the
 * result or, for a put, sends the item to nodes that returned a token, after which put answers are
 * only counted.
 */
#include "overlay/mainline_lookup.h"

#include <algorithm>
#include <utility>

#include "overlay/mainline.h"

namespace wxr::mainline {
namespace {

// Flipping each bit gives the greatest possible XOR distance: a target byte 0x0F becomes 0xF0, and
// the two XOR to 0xFF. Bootstrap addresses, whose ids are unknown, thus sort behind the known
// nodes.
NodeId complement(const NodeId& id) {
  NodeId out;
  for (std::size_t i = 0; i < kIdLen; ++i) out[i] = static_cast<std::uint8_t>(~id[i]);
  return out;
}

// The first differing byte decides, so ids compare as big-endian numbers. Equal distances give
// false, which the sort needs for a valid ordering.
bool closer(const NodeId& a, const NodeId& b, const NodeId& target) {
  for (std::size_t i = 0; i < kIdLen; ++i) {
    const auto da = static_cast<std::uint8_t>(a[i] ^ target[i]);
    const auto db = static_cast<std::uint8_t>(b[i] ^ target[i]);
    if (da != db) return da < db;
  }
  return false;
}

// The pointer goes into op.cands, so it must not be kept across a push_back or a sort.
Cand* cand_at(Op& op, const SocketAddr& address) {
  auto it = std::find_if(op.cands.begin(), op.cands.end(),
                         [&](const Cand& c) { return c.addr == address; });
  return it == op.cands.end() ? nullptr : &*it;
}

// Of several entries with one address, the one closest to the target survives. A bootstrap address
// that is also in the routing table therefore keeps its real id.
void sort_and_dedupe(Op& op) {
  std::stable_sort(op.cands.begin(), op.cands.end(),
                   [&](const Cand& a, const Cand& b) { return closer(a.id, b.id, op.target_id); });
  std::vector<Cand> kept;
  kept.reserve(op.cands.size());
  for (Cand& c : op.cands) {
    const bool seen =
        std::any_of(kept.begin(), kept.end(), [&](const Cand& k) { return k.addr == c.addr; });
    if (!seen) kept.push_back(std::move(c));
  }
  op.cands = std::move(kept);
}

// The stop rules of a lookup, given that the candidates are sorted.
bool lookup_done(const Op& op, std::uint64_t now) {
  std::size_t in_flight = 0;
  std::size_t closest = 0;
  bool closest_answered = true;
  for (const Cand& c : op.cands) {
    if (c.state == Cand::State::Asked) in_flight += 1;
    // Failed candidates take no place in the closest set, so the next node in order moves up and
    // must answer instead.
    if (c.state == Cand::State::Failed || closest >= kClosestSet) continue;
    closest += 1;
    if (c.state != Cand::State::Answered) closest_answered = false;
  }
  if (in_flight == 0 && (closest == 0 || closest_answered)) return true;
  // Only a get may stop early on confirmations; a put goes on because it needs tokens from the
  // closest nodes.
  if (!op.put_item && op.found && op.confirmations >= kConfirmations) return true;
  return now >= op.deadline;
}

}  // namespace

OpId Mainline::bootstrap(std::uint64_t now) {
  return start_mode(now, node_id_, {}, false, PublicKey{}, std::nullopt);
}

OpId Mainline::get(std::uint64_t now, const PublicKey& key, ByteView salt) {
  return start_mode(now, target(key, salt), salt, true, key, std::nullopt);
}

OpId Mainline::put(std::uint64_t now, Item item) {
  const NodeId t = item.target();
  const Item* before = this->item(t);
  // Must be compared before store_item, which replaces the stored item that before points to.
  const bool republish = before && before->seq == item.seq && before->v == item.v;
  store_item(t, item);
  // Key and salt are copied because item itself is moved away in the same call that takes them.
  const PublicKey key = item.k;
  const Bytes salt = item.salt;
  const OpId id = start_mode(now, t, salt, true, key, std::move(item));
  // The operation may already be gone: with no known nodes and no bootstrap list, start_mode
  // finishes it at once and queues a PutDone with 0 successes.
  if (auto it = ops_.find(id); it != ops_.end()) it->second.republish = republish;
  return id;
}

OpId Mainline::start_mode(std::uint64_t now, const NodeId& target, ByteView salt, bool is_get,
                          const PublicKey& key, std::optional<Item> put_item) {
  const OpId id = next_op_++;
  Op op;
  op.salt.assign(salt.begin(), salt.end());
  op.target_id = target;
  op.is_get = is_get;
  op.key = key;
  op.put_item = std::move(put_item);
  op.deadline = now + kOpDeadline;
  for (const NodeEntry& n : closest_known(target, kStartCands)) {
    op.cands.push_back({std::nullopt, n.addr, n.id, Cand::State::New});
  }
  if (op.cands.size() <= kBootWhenAtMost) {
    for (const SocketAddr& b : boot_) {
      op.cands.push_back({std::nullopt, b, complement(target), Cand::State::New});
    }
  }
  ops_.emplace(id, std::move(op));
  step(id, now);
  return id;
}

void Mainline::step(OpId id, std::uint64_t now) {
  auto it = ops_.find(id);
  if (it == ops_.end()) return;
  Op& op = it->second;
  sort_and_dedupe(op);
  if (lookup_done(op, now)) {
    finish(id, now);
    return;
  }
  std::size_t in_flight = 0;
  for (const Cand& c : op.cands) in_flight += c.state == Cand::State::Asked ? 1 : 0;
  std::vector<SocketAddr> chosen;
  std::size_t examined = 0;
  for (Cand& c : op.cands) {
    if (c.state == Cand::State::Failed) continue;
    // Asked and answered candidates use up kExamine too, so new nodes further down the list wait
    // until closer ones fail.
    if (examined >= kExamine || in_flight + chosen.size() >= kMaxInFlight) break;
    examined += 1;
    if (c.state == Cand::State::New) {
      c.state = Cand::State::Asked;
      chosen.push_back(c.addr);
    }
  }
  const std::string_view method = op.is_get ? "get" : "find_node";
  const NodeId target = op.target_id;
  for (const SocketAddr& a : chosen) send_query(id, a, method, target_args(target), now);
}

bool Mainline::has_pending_puts(OpId id) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const auto& kv) { return kv.second.op == id && kv.second.put; });
}

// A put passes through here twice: first when its lookup ends, to send the put queries, then with
// phase2 set, to report the successes.
void Mainline::finish(OpId id, std::uint64_t now) {
  auto it = ops_.find(id);
  if (it == ops_.end()) return;
  Op& op = it->second;
  if (!op.put_item) {
    if (op.is_get) events_.push_back({Event::Got{std::move(op.found), id}});
    ops_.erase(it);
    return;
  }
  if (op.phase2) {
    events_.push_back({Event::PutDone{id, op.successes}});
    ops_.erase(it);
    return;
  }
  op.phase2 = true;
  // The put phase gets its own deadline, since the lookup may have used up the first one.
  op.deadline = now + kPutPhase;
  std::vector<std::pair<SocketAddr, Bytes>> targets;
  // step has just sorted the candidates, so the first ones with a token are the closest.
  for (const Cand& c : op.cands) {
    if (targets.size() >= kPutTargets) break;
    if (c.state == Cand::State::Answered && c.token) targets.emplace_back(c.addr, *c.token);
  }
  if (targets.empty()) {
    events_.push_back({Event::PutDone{id, 0}});
    ops_.erase(it);
    return;
  }
  const Item item = *op.put_item;
  for (const auto& [address, token] : targets) {
    send_query(id, address, "put", put_args(item, token), now, true);
  }
}

// The operation must still exist, as at() throws otherwise. tx must already be out of pending_, or
// has_pending_puts would still count it and the put phase would not end with its last answer.
void Mainline::op_response(OpId id, const Pending& tx, std::uint64_t now, const SocketAddr& from,
                           const Krpc& msg, const std::optional<NodeId>& responder,
                           const std::vector<NodeEntry>& nodes) {
  Op& op = ops_.at(id);
  const bool positive = msg.kind() == Kind::Response;
  if (op.phase2) {
    // Only answers to the put queries count: a get answer of the lookup that
    // arrives late says nothing about whether the item was stored.
    const bool kept =
        op.republish && msg.error_code() == static_cast<std::int64_t>(KrpcError::SeqTooLow);
    if (tx.put && (positive || kept)) op.successes += 1;
    if (!has_pending_puts(id)) finish(id, now);
    return;
  }
  if (tx.put) return;
  if (Cand* c = cand_at(op, from)) {
    c->state = positive ? Cand::State::Answered : Cand::State::Failed;
    // Replaces a bootstrap node's placeholder id, so that the next sort puts it at its true
    // distance.
    if (responder) c->id = *responder;
    if (auto token = msg.token()) {
      c->token = Bytes(token->begin(), token->end());
    } else {
      c->token.reset();
    }
  }
  if (positive && op.is_get) {
    std::optional<Item> item;
    if (const B* r = msg.values()) item = item_from_response(*r, op.key, op.salt, op.target_id);
    // A higher seq restarts the count. After seq 5, an answer with seq 4 and one without a valid
    // item make 2 confirmations; seq 6 then sets them back to 0.
    if (item && (!op.found || item->seq > op.found->seq)) {
      op.found = std::move(item);
      op.confirmations = 0;
    } else if (op.found && op.confirmations < 255) {
      op.confirmations += 1;
    }
  }
  // Other nodes list this node too; asking itself would count its own answer as
  // a remote copy. Port 0 is never queried.
  for (const NodeEntry& n : nodes) {
    if (op.cands.size() >= kMaxCands) break;
    if (same_id(n.id, node_id_) || n.addr.port == 0 || cand_at(op, n.addr)) continue;
    op.cands.push_back({std::nullopt, n.addr, n.id, Cand::State::New});
  }
  step(id, now);
}

void Mainline::on_timeout(std::uint64_t now) {
  std::vector<OpId> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    const Pending tx = it->second;
    it = pending_.erase(it);
    // Finds nothing for a verification ping, whose op is 0, or for a query that outlived its
    // operation.
    if (auto op = ops_.find(tx.op); op != ops_.end()) {
      Cand* c = cand_at(op->second, tx.addr);
      // A node that answered the lookup but let a put query expire stays Answered.
      if (c && c->state == Cand::State::Asked) c->state = Cand::State::Failed;
    }
    forget(tx.addr);
    if (tx.op != 0) due.push_back(tx.op);
  }
  // Ids are collected first because step and finish can erase from ops_, which would break this
  // loop.
  for (const auto& [id, op] : ops_) {
    if (op.deadline <= now) due.push_back(id);
  }
  std::sort(due.begin(), due.end());
  // An operation with several expired queries is advanced once, after all of them are marked.
  due.erase(std::unique(due.begin(), due.end()), due.end());
  for (OpId id : due) {
    auto it = ops_.find(id);
    if (it != ops_.end() && it->second.phase2) {
      // One expired put does not end the phase while others are outstanding, unless the deadline
      // has passed.
      if (!has_pending_puts(id) || now >= it->second.deadline) finish(id, now);
    } else {
      step(id, now);
    }
  }
}

// on_timeout treats a deadline equal to now as due, so a call at exactly the returned time makes
// progress.
std::optional<std::uint64_t> Mainline::next_timeout() const {
  std::optional<std::uint64_t> next;
  auto lower = [&](std::uint64_t t) { next = next ? std::min(*next, t) : t; };
  for (const auto& [tid, tx] : pending_) lower(tx.deadline);
  for (const auto& [id, op] : ops_) lower(op.deadline);
  return next;
}

}  // namespace wxr::mainline
