#pragma once
// Relay trees of edge nodes on a virtual millisecond clock, for tests and
// benchmarks. Every node is a real EdgeNode; its output is carried as the edge
// network task would carry it: a Send reaches the peer after the pair's link delay
// (nothing reaches a dead node), a Connect or a Send opens the link between the
// pair, and when a node dies every peer it had a link with gets link_closed after
// that link's delay. Each node ticks every 250 ms from the moment it is added, and
// on each tick hears its parent's media as of one link delay ago, as the network
// task feeds the node its parent's last-heard time. One seed gives one run: node
// ids, key pairs, link delays and capacities all come from it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "calls/edgenode.h"
#include "calls/edgewire.h"
#include "calls/stage.h"
#include "calls/util.h"

namespace wxr::calls::testing {

inline constexpr std::uint64_t kTickMs = 250;

// A stage body for meeting m at value v listing r, signed by signer.
inline edgewire::Card signed_card(const util::Identity& signer, std::string_view m, std::uint64_t v,
                                  const std::vector<std::string>& r = {}) {
  std::string body =
      "{\"h\":" + util::js(signer.id()) + ",\"m\":" + util::js(m) + ",\"p\":[],\"r\":[";
  for (std::size_t i = 0; i < r.size(); ++i) body += (i ? "," : "") + util::js(r[i]);
  body += "],\"v\":" + std::to_string(v) + "}";
  Bytes msg(stage::kLabel.begin(), stage::kLabel.end());
  msg.insert(msg.end(), body.begin(), body.end());
  return {body, util::b64(signer.sign(msg))};
}

// Epochs first..last, each with key ids 0..ids-1 of 16 bytes.
inline edgewire::EpochKeys sim_keys(std::int64_t first, std::int64_t last, std::uint64_t ids = 1) {
  edgewire::EpochKeys keys;
  for (std::int64_t e = first; e <= last; ++e) {
    for (std::uint64_t k = 0; k < ids; ++k) {
      keys[e].emplace(k, SecretBytes(Bytes(16, static_cast<std::uint8_t>(e * 7 + k))));
    }
  }
  return keys;
}

class EdgeSim {
 public:
  struct Logged {
    std::uint64_t at;
    std::size_t node;
    edgenode::EdgeEvent event;
    friend bool operator==(const Logged&, const Logged&) = default;
  };

  explicit EdgeSim(std::uint32_t seed, std::uint64_t min_delay = 5, std::uint64_t max_delay = 40)
      : rng_(seed), min_delay_(min_delay), max_delay_(max_delay) {}

  // A node with config (its me is filled in) added at the current time. The node's
  // key pair and id come from the seed.
  std::size_t add(edgenode::EdgeConfig config) {
    const std::size_t i = nodes_.size();
    ByteArray<32> secret;
    for (auto& b : secret) b = static_cast<std::uint8_t>(rng_.next_u32());
    const std::string id = util::hex(util::sha256(secret));
    config.me = id;
    nodes_.push_back(
        Slot{edgenode::EdgeNode(std::move(config), edgewire::Dh::from_secret(Secret<32>(secret))),
             id, true, now_});
    by_id_.emplace(id, i);
    schedule(now_, Tick{i});
    return i;
  }

  // A viewer of meeting m whose host is host: uploads of 1,000 to 20,000 kbps, one in
  // eight metered, one in six asking for low quality.
  [[nodiscard]] edgenode::EdgeConfig viewer(std::string_view m, const ByteArray<32>& root,
                                            std::string_view host) {
    edgenode::EdgeConfig c;
    c.meeting = std::string(m);
    c.host_sig_pub = root;
    c.host_id = std::string(host);
    c.upload_kbps = 1000 + rng_.next_u32() % 19001;
    c.metered = rng_.next_u32() % 8 == 0;
    c.low = rng_.next_u32() % 6 == 0;
    return c;
  }

  [[nodiscard]] edgenode::EdgeNode& node(std::size_t i) { return nodes_[i].node; }
  [[nodiscard]] const std::string& id(std::size_t i) const { return nodes_[i].id; }
  [[nodiscard]] bool alive(std::size_t i) const { return nodes_[i].alive; }
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }
  [[nodiscard]] std::uint64_t now() const { return now_; }
  [[nodiscard]] const std::vector<Logged>& log() const { return log_; }
  [[nodiscard]] std::optional<std::size_t> index(std::string_view id) const {
    const auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }

  // A core host of meeting m that verifies against root and holds card and keys.
  std::size_t add_host(const util::Identity& root, std::string_view m, double upload,
                       const edgewire::Card& card, const edgewire::EpochKeys& keys) {
    edgenode::EdgeConfig c;
    c.meeting = std::string(m);
    c.host_sig_pub = root.public_key();
    c.upload_kbps = upload;
    c.core = true;
    const std::size_t h = add(std::move(c));
    set_source(h, card, {}, keys);
    return h;
  }

  // count viewers of host's meeting (see viewer) added and joined to [host], spread
  // evenly over window ms from now; the clock ends at the last join.
  std::vector<std::size_t> join_viewers(std::size_t host, std::size_t count, std::uint64_t window) {
    // Copies: adding nodes moves the host.
    const std::string meeting = nodes_[host].node.config().meeting;
    const ByteArray<32> root = nodes_[host].node.config().host_sig_pub;
    const std::uint64_t start = now_;
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < count; ++k) {
      run_until(start + window * k / std::max<std::size_t>(count, 1));
      out.push_back(add(viewer(meeting, root, id(host))));
      join(out.back(), {id(host)});
    }
    return out;
  }

  // The parents of i up to a node without one, nearest first; nothing when a parent
  // is unknown or dead, or the walk comes back to a node already passed.
  [[nodiscard]] std::optional<std::vector<std::size_t>> path_to_root(std::size_t i) const {
    std::vector<std::size_t> path;
    std::set<std::size_t> passed{i};
    for (auto p = nodes_[i].node.parent_id(); p; p = nodes_[path.back()].node.parent_id()) {
      const auto pi = index(*p);
      if (!pi || !nodes_[*pi].alive || !passed.insert(*pi).second) return std::nullopt;
      path.push_back(*pi);
    }
    return path;
  }

  // When join was last called for i (the time it was added otherwise).
  [[nodiscard]] std::uint64_t joined_at(std::size_t i) const { return nodes_[i].joined; }

  void join(std::size_t i, std::vector<std::string> list) {
    nodes_[i].joined = now_;
    nodes_[i].node.join(now_, std::move(list));
    flush(i);
  }
  void set_source(std::size_t i, const edgewire::Card& card, const edgewire::Chain& chain,
                  const edgewire::EpochKeys& keys, std::vector<std::string> relays = {}) {
    nodes_[i].node.set_source(card, chain, edgewire::clone_keys(keys), std::move(relays));
    flush(i);
  }
  void leave(std::size_t i) {
    nodes_[i].node.leave();
    flush(i);
  }
  // The node stops at once: nothing more from it or to it; its peers see the link
  // close one delay later.
  void kill(std::size_t i) {
    nodes_[i].alive = false;
    for (const auto& pair : links_) {
      if (pair.first == i) schedule(now_ + delay(i, pair.second), Closed{pair.second, i});
      if (pair.second == i) schedule(now_ + delay(i, pair.first), Closed{pair.first, i});
    }
    std::erase_if(links_, [i](const auto& p) { return p.first == i || p.second == i; });
  }

  // Runs every event due up to and including t; the clock ends at t.
  void run_until(std::uint64_t t) {
    while (!queue_.empty() && queue_.top().at <= t) {
      const Item item = queue_.top();
      queue_.pop();
      now_ = item.at;
      const auto it = pending_.find(item.seq);
      const What what = std::move(it->second);
      pending_.erase(it);
      std::visit([this](const auto& e) { handle(e); }, what);
    }
    now_ = std::max(now_, t);
  }
  void run_for(std::uint64_t ms) { run_until(now_ + ms); }

  // The link delay of a pair, fixed for the run.
  std::uint64_t delay(std::size_t a, std::size_t b) {
    const auto key = std::minmax(a, b);
    const auto it = delays_.find(key);
    if (it != delays_.end()) return it->second;
    const std::uint64_t d = min_delay_ + rng_.next_u32() % (max_delay_ - min_delay_ + 1);
    delays_.emplace(key, d);
    return d;
  }

 private:
  struct Slot {
    edgenode::EdgeNode node;
    std::string id;
    bool alive;
    std::uint64_t joined;
  };
  struct Frame {
    std::size_t to;
    std::size_t from;
    Bytes bytes;
  };
  struct Tick {
    std::size_t node;
  };
  struct Closed {
    std::size_t node;
    std::size_t peer;
  };
  using What = std::variant<Frame, Tick, Closed>;
  // The queue orders (time, sequence) pairs; what is due sits beside it, so the heap
  // moves only two numbers.
  struct Item {
    std::uint64_t at;
    std::uint64_t seq;
    bool operator>(const Item& o) const { return std::tie(at, seq) > std::tie(o.at, o.seq); }
  };

  void schedule(std::uint64_t at, What what) {
    pending_.emplace(seq_, std::move(what));
    queue_.push(Item{at, seq_++});
  }

  void open_link(std::size_t a, std::size_t b) { links_.insert(std::minmax(a, b)); }

  void handle(const Frame& f) {
    if (!nodes_[f.to].alive || !nodes_[f.from].alive) return;
    nodes_[f.to].node.on_frame(now_, nodes_[f.from].id, f.bytes);
    flush(f.to);
  }
  void handle(const Tick& t) {
    if (!nodes_[t.node].alive) return;
    auto& n = nodes_[t.node].node;
    if (const auto p = n.parent_id()) {
      const auto pi = index(*p);
      if (pi && nodes_[*pi].alive && links_.contains(std::minmax(t.node, *pi))) {
        const std::uint64_t d = delay(t.node, *pi);
        n.heard_from_parent(*p, now_ > d ? now_ - d : 0);
      }
    }
    n.tick(now_);
    flush(t.node);
    schedule(now_ + kTickMs, Tick{t.node});
  }
  void handle(const Closed& c) {
    if (!nodes_[c.node].alive) return;
    nodes_[c.node].node.link_closed(now_, nodes_[c.peer].id);
    flush(c.node);
  }

  // Carries out what node i put out.
  void flush(std::size_t i) {
    for (auto& out : nodes_[i].node.drain()) {
      if (const auto* s = std::get_if<edgenode::EdgeOut::Send>(&out.kind)) {
        const auto to = index(s->to);
        if (!to || !nodes_[i].alive) continue;
        if (nodes_[*to].alive) open_link(i, *to);
        schedule(now_ + delay(i, *to), Frame{*to, i, s->bytes});
      } else if (const auto* c = std::get_if<edgenode::EdgeOut::Connect>(&out.kind)) {
        const auto to = index(c->peer);
        if (to && nodes_[*to].alive && nodes_[i].alive) open_link(i, *to);
      } else if (const auto* e = std::get_if<edgenode::EdgeEvent>(&out.kind)) {
        log_.push_back({now_, i, *e});
      }
    }
  }

  util::Mulberry32 rng_;
  std::uint64_t min_delay_;
  std::uint64_t max_delay_;
  std::uint64_t now_ = 0;
  std::uint64_t seq_ = 0;
  std::vector<Slot> nodes_;
  std::map<std::string, std::size_t> by_id_;
  std::set<std::pair<std::size_t, std::size_t>> links_;
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> delays_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::unordered_map<std::uint64_t, What> pending_;
  std::vector<Logged> log_;
};

}  // namespace wxr::calls::testing
