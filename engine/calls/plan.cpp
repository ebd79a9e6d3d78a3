#include "calls/plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "calls/util.h"

namespace wxr::calls::plan {
namespace {

// ---- reading --------------------------------------------------------------------

std::optional<double> finite_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// A JSON integer that is not negative. Values built in code may carry a signed
// integer type even when not negative; the reader gives those only for "-" texts.
std::optional<std::uint64_t> count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Drops the fraction toward zero and saturates at 0 and max.
std::uint64_t saturate(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return std::min(v.get<std::uint64_t>(), max);
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i <= 0 ? 0 : std::min(static_cast<std::uint64_t>(i), max);
  }
  const double x = v.get<double>();
  if (!(x > 0)) return 0;
  // 2^64 is the first float beyond the range; below it the cast is exact enough.
  if (x >= 18446744073709551616.0) return max;
  return std::min(static_cast<std::uint64_t>(x), max);
}

template <class V, class Read>
std::optional<OrderedMap<V>> read_map(const Json& v, Read read) {
  OrderedMap<V> out;
  if (v.is_object()) {
    out.reserve(v.size());
    for (const auto& [key, value] : v.items()) {  // the reader keeps keys in byte order
      std::optional<V> got = read(value);
      if (!got) return std::nullopt;
      out.set(key, std::move(*got));
    }
    return out;
  }
  if (!v.is_array()) return std::nullopt;
  for (const Json& pair : v) {
    if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string()) return std::nullopt;
    std::optional<V> got = read(pair[1]);
    if (!got) return std::nullopt;
    out.set(pair[0].get_ref<const std::string&>(), std::move(*got));
  }
  return out;
}

std::optional<std::string> text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::vector<std::string>> texts(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::uint32_t> depth_value(const Json& v) {
  const auto c = count(v);
  if (!c) return std::nullopt;
  return static_cast<std::uint32_t>(*c);
}

const Json* member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// ---- writing --------------------------------------------------------------------

void put_texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += util::js(list[i]);
  }
  out += ']';
}

template <class V, class Put>
void put_object(std::string& out, const OrderedMap<V>& map, Put put) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    out += util::js(key);
    out += ':';
    put(out, value);
  }
  out += '}';
}

// The map's entries as [[key,value],...] in ascending byte order of the keys.
template <class V, class Put>
void put_sorted_pairs(std::string& out, const OrderedMap<V>& map, Put put) {
  std::vector<const typename OrderedMap<V>::Entry*> sorted;
  sorted.reserve(map.size());
  for (const auto& e : map) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += '[';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ',';
    out += '[';
    out += util::js(sorted[i]->first);
    out += ',';
    put(out, sorted[i]->second);
    out += ']';
  }
  out += ']';
}

void put_text(std::string& out, const std::string& s) { out += util::js(s); }

const char* kind_text(Kind k) { return k == Kind::Tree ? "\"tree\"" : "\"mesh\""; }

}  // namespace

// ---- options --------------------------------------------------------------------

PlanOptions PlanOptions::from_json(const Json& v) {
  PlanOptions o;
  if (!v.is_object()) return o;
  const auto real = [&](const char* key, double& field) {
    const Json* x = member(v, key);
    if (x == nullptr) return;
    if (const auto d = finite_number(*x)) field = *d;
  };
  const auto whole = [&](const char* key, auto& field) {
    const Json* x = member(v, key);
    if (x == nullptr || !finite_number(*x)) return;
    using T = std::remove_reference_t<decltype(field)>;
    field = static_cast<T>(saturate(*x, std::numeric_limits<T>::max()));
  };
  real("perChildKbps", o.per_child_kbps);
  real("fanoutCap", o.fanout_cap);
  real("uploadShare", o.upload_share);
  real("upwardKbps", o.upward_kbps);
  whole("meshMax", o.mesh_max);
  real("hysteresis", o.hysteresis);
  real("reserveFrac", o.reserve_frac);
  real("slack", o.slack);
  real("hopCostMs", o.hop_cost_ms);
  real("minFanout", o.min_fanout);
  whole("backups", o.backups);
  whole("maxDepth", o.max_depth);
  return o;
}

// ---- plan JSON and hash ---------------------------------------------------------

std::string num(double x) {
  if (!std::isfinite(x)) return "null";
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
    return std::to_string(static_cast<std::int64_t>(x));  // -0.0 gives "0"
  }
  // The longest plain form of a double is the smallest subnormal, 0. then 323
  // zeros and 5 (or a 309-digit integer): 330 characters with a sign.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string Plan::to_json() const {
  std::string out;
  out.reserve(64 + 48 * (parent.size() + backup.size() + depth.size()));
  out += "{\"version\":";
  out += std::to_string(version);
  out += ",\"kind\":";
  out += kind_text(kind);
  out += ",\"root\":";
  out += util::js(root);
  if (successor) {
    out += ",\"successor\":";
    out += util::js(*successor);
  }
  out += ",\"parent\":";
  put_object(out, parent, put_text);
  out += ",\"backup\":";
  put_object(out, backup, put_text);
  if (backups) {
    out += ",\"backups\":";
    put_object(out, *backups, put_texts);
  }
  out += ",\"depth\":";
  put_object(out, depth, [](std::string& o, std::uint32_t d) { o += std::to_string(d); });
  out += ",\"forwarders\":";
  put_texts(out, forwarders);
  out += ",\"overloaded\":";
  out += overloaded ? "true" : "false";
  if (cap) {
    out += ",\"cap\":";
    put_object(out, *cap, [](std::string& o, double c) { o += num(c); });
  }
  out += '}';
  return out;
}

std::optional<Plan> Plan::from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Plan p;
  const Json* x = member(v, "version");
  const auto version = x ? count(*x) : std::nullopt;
  if (!version) return std::nullopt;
  p.version = *version;

  x = member(v, "kind");
  if (x == nullptr || !x->is_string()) return std::nullopt;
  p.kind = x->get_ref<const std::string&>() == "tree" ? Kind::Tree : Kind::Mesh;

  x = member(v, "root");
  if (x == nullptr || !x->is_string()) return std::nullopt;
  p.root = x->get<std::string>();

  x = member(v, "successor");
  if (x != nullptr && x->is_string()) p.successor = x->get<std::string>();

  const auto required_map = [&](const char* key, auto& field, auto read) {
    const Json* m = member(v, key);
    if (m == nullptr) return false;
    auto got =
        read_map<typename std::remove_reference_t<decltype(field)>::Entry::second_type>(*m, read);
    if (!got) return false;
    field = std::move(*got);
    return true;
  };
  if (!required_map("parent", p.parent, text)) return std::nullopt;
  if (!required_map("backup", p.backup, text)) return std::nullopt;
  if (const Json* m = member(v, "backups")) {
    p.backups = read_map<std::vector<std::string>>(*m, texts);
    if (!p.backups) return std::nullopt;
  }
  if (!required_map("depth", p.depth, depth_value)) return std::nullopt;

  x = member(v, "forwarders");
  auto forwarders = x ? texts(*x) : std::nullopt;
  if (!forwarders) return std::nullopt;
  p.forwarders = std::move(*forwarders);

  x = member(v, "overloaded");
  if (x == nullptr || !x->is_boolean()) return std::nullopt;
  p.overloaded = x->get<bool>();

  if (const Json* m = member(v, "cap")) {
    p.cap = read_map<double>(*m, finite_number);
    if (!p.cap) return std::nullopt;
  }
  return p;
}

std::string plan_hash(const Plan& p) {
  std::string t;
  t.reserve(64 + 40 * (p.parent.size() + p.backup.size()));
  t += "{\"v\":";
  t += std::to_string(p.version);
  t += ",\"k\":";
  t += kind_text(p.kind);
  t += ",\"r\":";
  t += util::js(p.root);
  t += ",\"s\":";
  t += p.successor ? util::js(*p.successor) : "null";
  t += ",\"o\":";
  t += p.overloaded ? "true" : "false";
  t += ",\"f\":";
  put_texts(t, p.forwarders);
  t += ",\"p\":";
  put_sorted_pairs(t, p.parent, put_text);
  t += ",\"b\":";
  put_sorted_pairs(t, p.backup, put_text);
  t += ",\"bs\":";
  if (p.backups) {
    put_sorted_pairs(t, *p.backups, put_texts);
  } else {
    t += "[]";
  }
  t += '}';
  const auto digest =
      util::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
  return util::hex(digest);
}

}  // namespace wxr::calls::plan

// ---- building -------------------------------------------------------------------

namespace wxr::calls::plan {
namespace {

// The placement key of a forwarder that was none before: after every previous one.
constexpr std::uint64_t kNewForwarderKey = 1'000'000'000;

// Working values of one build, by index into the sorted member list.
class Builder {
 public:
  Builder(const PlanInput& in, const PlanOptions& o, std::vector<std::string> members)
      : in_(in), o_(o), m_(std::move(members)), n_(m_.size()) {
    if (in.prev && in.prev->kind == Kind::Tree) prev_ = &*in.prev;
  }

  Plan build() {
    measure();
    choose_forwarders();
    choose_root();
    place_forwarders();
    place_leaves();
    choose_successor();
    name_backups();
    return assemble();
  }

 private:
  static constexpr int kNone = -1;

  int index_of(std::string_view name) const {
    const auto it = std::lower_bound(m_.begin(), m_.end(), name);
    return it != m_.end() && *it == name ? static_cast<int>(it - m_.begin()) : kNone;
  }
  // The previous tree's entry for member i, or nothing.
  template <class V>
  const V* prev_of(const OrderedMap<V>& map, int i) const {
    return map.find(m_[static_cast<std::size_t>(i)]);
  }
  int prev_parent(int i) const {
    if (prev_ == nullptr) return kNone;
    const std::string* p = prev_of(prev_->parent, i);
    return p ? index_of(*p) : kNone;
  }
  bool placed(int i) const { return i != kNone && place_[static_cast<std::size_t>(i)]; }
  double room(int i) const { return eff_[i] - load_[i]; }
  bool ranks_before(int a, int b) const { return rank_[a] < rank_[b]; }

  // Cap, eff and score of every member, the demand, and the rank order.
  void measure() {
    cap_.assign(n_, 0);
    eff_.assign(n_, 0);
    score_.assign(n_, 0);
    w_.assign(n_, 1);
    load_.assign(n_, 0);
    depth_.assign(n_, 0);
    parent_.assign(n_, kNone);
    place_.assign(n_, false);
    closed_.assign(n_, false);
    pos_.assign(n_, 0);
    in_f_.assign(n_, false);
    rank_.assign(n_, 0);
    metrics_.assign(n_, &fallback_);
    has_coord_.assign(n_, false);
    cx_.assign(n_, 0);
    cy_.assign(n_, 0);
    was_forwarder_.assign(n_, false);
    if (prev_ != nullptr) {
      for (const std::string& f : prev_->forwarders) {
        if (const int i = index_of(f); i != kNone) was_forwarder_[i] = true;
      }
    }
    double total = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string& name = m_[i];
      if (const auto it = in_.metrics.find(name); it != in_.metrics.end()) {
        metrics_[i] = &it->second;
        if (const auto& c = it->second.coord;
            c && std::isfinite(c->first) && std::isfinite(c->second)) {
          has_coord_[i] = true;
          cx_[i] = c->first;
          cy_[i] = c->second;
        }
      }
      const auto wt = in_.weights.find(name);
      if (wt != in_.weights.end()) w_[i] = wt->second;
      total += w_[i];
      double c = 0;
      if (!in_.exclude.contains(name) && !(wt != in_.weights.end() && wt->second > 1)) {
        c = score::capacity(*metrics_[i], o_);
        if (!std::isfinite(c)) c = 0;
      }
      if (const double* p = prev_ && prev_->cap ? prev_->cap->find(name) : nullptr;
          p != nullptr && std::isfinite(*p) && c > 0 &&
          std::fabs(c - *p) <= std::max(0.25 * *p, 1.0)) {
        c = *p;  // a capacity that barely moved is held, so the tree does not churn
      }
      cap_[i] = c;
      eff_[i] = std::max(1.0, c - std::ceil(c * o_.reserve_frac));
      double s = c == 0 ? 0 : score::score(*metrics_[i], o_);
      if (was_forwarder_[i]) s *= 1 + o_.hysteresis;
      score_[i] = std::isnan(s) ? 0 : s;  // NaN would break the ranking's order
    }
    demand_ = total - 1;
    min_w_ = std::numeric_limits<double>::infinity();
    for (const double w : w_) {
      if (w < min_w_) min_w_ = w;
    }
    ranked_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) ranked_[i] = static_cast<int>(i);
    // Stable over the byte-sorted members, so equal scores keep byte order.
    std::stable_sort(ranked_.begin(), ranked_.end(),
                     [&](int a, int b) { return score_[a] > score_[b]; });
    for (std::size_t r = 0; r < n_; ++r) rank_[ranked_[r]] = static_cast<int>(r);
  }

  // The forwarders: two passes, strong ones first, until capacity covers demand.
  void choose_forwarders() {
    const double threshold = std::min(o_.min_fanout, demand_);
    double total = 0;
    for (const bool strong : {true, false}) {
      for (const int c : ranked_) {
        if (total >= (1 + o_.slack) * demand_) break;
        if (cap_[c] <= 0) break;
        if (in_f_[c] || (eff_[c] >= threshold) != strong) continue;
        in_f_[c] = true;
        f_.push_back(c);
        total += eff_[c];
      }
    }
    if (f_.empty()) {
      f_.push_back(ranked_.front());
      in_f_[ranked_.front()] = true;
    }
    std::sort(f_.begin(), f_.end(), [&](int a, int b) { return ranks_before(a, b); });
    overloaded_ = demand_ > total;
  }

  // The previous root while it still forwards, else the best-ranked forwarder.
  void choose_root() {
    root_ = f_.front();
    if (prev_ != nullptr) {
      if (const int r = index_of(prev_->root); r != kNone && in_f_[r]) root_ = r;
    }
    depth_[root_] = 0;
    open(root_);
    order_.push_back(root_);
  }

  void attach(int child, int p) {
    parent_[child] = p;
    depth_[child] = depth_[p] + 1;
    load_[p] += w_[child];
    close_if_full(p);
    if (p == root_) root_children_.push_back(child);
    order_.push_back(child);
  }

  // Adds q to the placement list, and to the members parent choice looks at.
  void open(int q) {
    place_[q] = true;
    pos_[q] = static_cast<int>(placement_.size());
    placement_.push_back(q);
    const auto d = static_cast<std::size_t>(depth_[q]);
    if (open_.size() <= d) open_.resize(d + 1);
    open_[d].members.push_back(q);
    close_if_full(q);
  }

  // With no negative weight a member's room only shrinks: once it is below every
  // weight, parent choice can pass the member by for the rest of the build.
  void close_if_full(int q) {
    if (!(min_w_ >= 0) || closed_[q] || !(room(q) < min_w_) || !place_[q]) return;
    closed_[q] = true;
    Level& level = open_[static_cast<std::size_t>(depth_[q])];
    if (++level.closed > level.members.size() / 2) {
      std::erase_if(level.members, [&](int x) { return closed_[x]; });
      level.closed = 0;
    }
  }

  // Parent choice: among the eligible members of the placement list at depths from..to,
  // the lowest latency cost; on equal cost the most room, then the earliest placed
  // (what a scan in placement order gives when a later member of equal cost wins
  // only with strictly more room). Costs are never NaN: coordinates are finite.
  int choose_parent(int child, std::int64_t from, std::optional<std::int64_t> to) const {
    int best = kNone;
    double best_cost = 0;
    const bool child_at = has_coord_[child];
    const double hop = o_.hop_cost_ms;
    const auto last = static_cast<std::int64_t>(open_.size()) - 1;
    for (std::int64_t d = std::max<std::int64_t>(from, 0); d <= std::min(last, to.value_or(last));
         ++d) {
      const double hops = hop * static_cast<double>(d);
      // Deeper levels cost at least their hops, which only grow with depth.
      if (best != kNone && hop >= 0 && hops > best_cost) break;
      for (const int q : open_[static_cast<std::size_t>(d)].members) {
        if (closed_[q] || !(room(q) >= w_[child])) continue;
        double cost = hops + 0.0;
        if (child_at && has_coord_[q]) {
          const double dx = cx_[child] - cx_[q];
          const double dy = cy_[child] - cy_[q];
          // The distance is at least the longer leg: a member beaten on that bound
          // can neither win nor tie, which saves most hypot calls in large calls.
          if (best != kNone && hops + std::max(std::fabs(dx), std::fabs(dy)) > best_cost) {
            continue;
          }
          cost = hops + std::hypot(dx, dy);
        }
        if (best == kNone || cost < best_cost ||
            (cost == best_cost &&
             (room(q) > room(best) || (room(q) == room(best) && pos_[q] < pos_[best])))) {
          best = q;
          best_cost = cost;
        }
      }
    }
    return best;
  }

  // The parent choice within the depth limit, then (when that finds none) below it.
  int choose_parent_limited(int child, std::int64_t limit) const {
    const int p = choose_parent(child, 0, limit);
    return p != kNone ? p : choose_parent(child, limit + 1, std::nullopt);
  }

  // The member with the most room (possibly negative); ties keep the earlier.
  int least_loaded() const {
    int best = placement_.front();
    for (std::size_t k = 1; k < placement_.size(); ++k) {
      const int q = placement_[k];
      if (load_[q] - eff_[q] < load_[best] - eff_[best]) best = q;
    }
    return best;
  }

  // Previous forwarders by their old depth, shallow first, then new ones.
  void place_forwarders() {
    std::vector<std::pair<std::uint64_t, int>> keyed;
    keyed.reserve(f_.size());
    for (const int f : f_) {
      if (f == root_) continue;
      std::uint64_t key = kNewForwarderKey;
      if (was_forwarder_[f]) {
        if (const std::uint32_t* d = prev_of(prev_->depth, f)) key = *d;
      }
      keyed.emplace_back(key, f);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::int64_t max_depth = o_.max_depth;
    for (const auto& [key, f] : keyed) {
      int p = prev_parent(f);
      if (!(placed(p) && eff_[p] > load_[p] && depth_[p] <= max_depth - 2)) {
        p = max_depth >= 2 ? choose_parent_limited(f, max_depth - 2)
                           : choose_parent(f, 0, std::nullopt);
        if (p == kNone) {
          p = least_loaded();
          overloaded_ = true;
        }
      }
      attach(f, p);
      open(f);
    }
  }

  // Leaves keep a previous parent with room, the rest go by parent choice.
  void place_leaves() {
    const std::int64_t max_depth = o_.max_depth;
    std::vector<int> aside;
    for (const int leaf : ranked_) {
      if (in_f_[leaf]) continue;
      const int p = prev_parent(leaf);
      if (placed(p) && w_[leaf] <= room(p) && depth_[p] < max_depth) {
        attach(leaf, p);
      } else {
        aside.push_back(leaf);
      }
    }
    for (const int leaf : aside) {
      int p = max_depth >= 1 ? choose_parent_limited(leaf, max_depth - 1)
                             : choose_parent(leaf, 0, std::nullopt);
      if (p == kNone) {
        p = least_loaded();
        overloaded_ = true;
      }
      attach(leaf, p);
    }
  }

  // The successor: a forwarder child of the root; the previous successor when it still is one.
  void choose_successor() {
    const int prev_succ =
        prev_ != nullptr && prev_->successor ? index_of(*prev_->successor) : kNone;
    for (const int c : root_children_) {
      if (!in_f_[c]) continue;
      if (c == prev_succ) {
        successor_ = c;
        return;
      }
      if (successor_ == kNone || ranks_before(c, successor_)) successor_ = c;
    }
  }

  // Backup feeders. A forwarder no deeper than m's parent can never lie in m's subtree (its
  // members are all deeper than m), so the depth test alone keeps those out. Within
  // one member only the picked forwarders' spare changes, and each is then out of the
  // running for it, so its picks are the first eligible ones of one ordering, kept in
  // a set that each pick updates.
  void name_backups() {
    spare_.assign(n_, 0);
    for (const int f : f_) spare_[f] = std::max(1.0, cap_[f] - eff_[f]);
    std::vector<int> f_pos(n_, 0);
    for (std::size_t k = 0; k < f_.size(); ++k) f_pos[f_[k]] = static_cast<int>(k);
    const auto better = [&](int x, int y) {
      if (spare_[x] != spare_[y]) return spare_[x] > spare_[y];
      if (depth_[x] != depth_[y]) return depth_[x] > depth_[y];
      return f_pos[x] < f_pos[y];
    };
    std::set<int, decltype(better)> by_spare(f_.begin(), f_.end(), better);
    const auto spend = [&](int f) {
      by_spare.erase(f);
      spare_[f] -= 1;
      by_spare.insert(f);
    };

    std::vector<int> visit;
    visit.reserve(n_);
    for (const int m : ranked_) {
      if (m != root_) visit.push_back(m);
    }
    std::stable_sort(visit.begin(), visit.end(),
                     [&](int a, int b) { return depth_[a] < depth_[b]; });
    backups_.reserve(n_);
    std::vector<int> picks;
    for (const int m : visit) {
      const int p = parent_[m];
      std::vector<int> b;
      if (p == root_ && successor_ != kNone && m != successor_) {
        b.push_back(successor_);
        spend(successor_);
      }
      picks.clear();
      const std::uint64_t want = o_.backups > b.size() ? o_.backups - b.size() : 0;
      for (auto it = by_spare.begin(); it != by_spare.end() && picks.size() < want; ++it) {
        const int f = *it;
        if (f == p || f == m || (!b.empty() && f == b.front()) || depth_[f] > depth_[p]) continue;
        picks.push_back(f);
      }
      for (const int f : picks) {
        b.push_back(f);
        spend(f);
      }
      if (!b.empty()) backups_.emplace_back(m, std::move(b));
    }
  }

  Plan assemble() const {
    Plan plan;
    plan.version = in_.prev ? in_.prev->version + 1 : 1;
    plan.kind = Kind::Tree;
    plan.root = m_[root_];
    if (successor_ != kNone) plan.successor = m_[successor_];
    plan.parent.reserve(n_);
    plan.depth.reserve(n_);
    for (const int m : order_) {
      if (m != root_) plan.parent.set(m_[m], m_[parent_[m]]);
      plan.depth.set(m_[m], static_cast<std::uint32_t>(depth_[m]));
    }
    plan.backups.emplace();
    for (const auto& [m, b] : backups_) {
      plan.backup.set(m_[m], m_[b.front()]);
      if (b.size() > 1) {
        std::vector<std::string> rest;
        rest.reserve(b.size() - 1);
        for (std::size_t k = 1; k < b.size(); ++k) rest.push_back(m_[b[k]]);
        plan.backups->set(m_[m], std::move(rest));
      }
    }
    plan.cap.emplace();
    plan.cap->reserve(f_.size());
    plan.forwarders.reserve(f_.size());
    for (const int f : f_) {
      plan.forwarders.push_back(m_[f]);
      plan.cap->set(m_[f], cap_[f]);
    }
    plan.overloaded = overloaded_;
    return plan;
  }

  const PlanInput& in_;
  const PlanOptions& o_;
  const std::vector<std::string> m_;  // the members, sorted, distinct
  const std::size_t n_;
  const Plan* prev_ = nullptr;  // the previous plan when it is a tree
  const score::NodeMetrics fallback_ = score::NodeMetrics::fallback();

  std::vector<const score::NodeMetrics*> metrics_;
  std::vector<double> cap_, eff_, score_, w_, load_, spare_;
  std::vector<double> cx_, cy_;  // coordinates where has_coord_
  std::vector<std::int64_t> depth_;
  std::vector<int> parent_, rank_, ranked_;
  std::vector<bool> place_, in_f_, was_forwarder_, has_coord_, closed_;
  double min_w_ = 0;  // the smallest weight of any member
  double demand_ = 0;
  bool overloaded_ = false;
  std::vector<int> f_;  // forwarders, rank order
  int root_ = kNone;
  int successor_ = kNone;
  std::vector<int> placement_;  // root, then forwarders as placed
  struct Level {
    std::vector<int> members;  // in placement order
    std::size_t closed = 0;    // closed members still listed
  };
  std::vector<Level> open_;         // by depth: the placement list less (some) full members
  std::vector<int> pos_;            // index in the placement list
  std::vector<int> order_;          // every member as placed
  std::vector<int> root_children_;  // in attachment order
  std::vector<std::pair<int, std::vector<int>>> backups_;
};

}  // namespace

Plan build_plan(const PlanInput& input) {
  const PlanOptions o = input.opts.value_or(PlanOptions{});
  std::vector<std::string> members = input.members;
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());

  if (members.size() <= o.mesh_max) {
    Plan plan;
    plan.version = input.prev ? input.prev->version + 1 : 1;
    plan.kind = Kind::Mesh;
    if (!members.empty()) plan.root = members.front();
    plan.depth.reserve(members.size());
    for (const std::string& m : members) plan.depth.set(m, 0);
    return plan;
  }
  return Builder(input, o, std::move(members)).build();
}

// ---- repair ---------------------------------------------------------------------

Plan remove_from_plan(const Plan& plan, std::string_view dead, std::string_view fallback_root) {
  if (plan.kind == Kind::Mesh) {
    Plan out = plan;
    out.version = plan.version + 1;
    out.depth.erase(dead);
    if (plan.root == dead) out.root = std::string(fallback_root);
    return out;
  }
  // Built field by field: depth, backup and backups are made anew below.
  Plan out;
  out.version = plan.version + 1;
  out.kind = Kind::Tree;
  out.successor = plan.successor;
  out.parent = plan.parent;
  out.cap = plan.cap;
  out.overloaded = plan.overloaded;

  OrderedMap<std::string>& parent = out.parent;
  parent.erase(dead);
  std::string root = plan.root;
  if (root == dead) {
    root = plan.successor && *plan.successor != dead ? *plan.successor : std::string(fallback_root);
  }
  parent.erase(root);

  // Orphans move to their first live backup that was in the plan, else to the root.
  for (std::size_t i = 0; i < parent.size(); ++i) {
    const std::string& o = parent.entries()[i].first;
    if (parent.entries()[i].second != dead) continue;
    std::string next = root;
    const auto fits = [&](const std::string& c) {
      return c != dead && c != o && plan.depth.contains(c);
    };
    const std::string* b = plan.backup.find(o);
    if (b != nullptr && fits(*b)) {
      next = *b;
    } else if (const auto* list = plan.backups ? plan.backups->find(o) : nullptr) {
      if (const auto it = std::ranges::find_if(*list, fits); it != list->end()) next = *it;
    }
    parent.set(o, std::move(next));  // in place: o stays valid
  }

  // Breadth first from the root; the children lists only live until then.
  OrderedMap<std::uint32_t> depth;
  depth.reserve(parent.size() + 1);
  std::vector<std::string> root_children;
  {
    std::unordered_map<std::string_view, std::vector<std::string_view>> children;
    for (const auto& [m, p] : parent) children[p].push_back(m);
    if (const auto it = children.find(root); it != children.end()) {
      root_children.assign(it->second.begin(), it->second.end());
    }
    depth.set(root, 0);
    std::vector<std::string_view> queue{root};
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const auto it = children.find(queue[head]);
      if (it == children.end()) continue;
      const std::uint32_t d = *depth.find(queue[head]) + 1;
      for (const std::string_view c : it->second) {
        if (depth.contains(c)) continue;
        depth.set(c, d);
        queue.push_back(c);
      }
    }
  }
  // What hangs below a cycle or below someone outside the tree goes below the root.
  for (std::size_t i = 0; i < parent.size(); ++i) {
    const std::string& m = parent.entries()[i].first;
    if (depth.contains(m)) continue;
    depth.set(m, 1);
    parent.set(m, root);
  }

  if (!(plan.successor && *plan.successor != dead && *plan.successor != root)) {
    out.successor.reset();
    for (const std::string& c : root_children) {
      if (c != dead) {
        out.successor = c;
        break;
      }
    }
  }

  out.backup.reserve(plan.backup.size());
  for (const auto& [m, b] : plan.backup) {
    if (m != dead && b != dead) out.backup.set(m, b);
  }
  if (plan.backups) {
    out.backups.emplace();
    out.backups->reserve(plan.backups->size());
    for (const auto& [m, list] : *plan.backups) {
      if (m == dead) continue;
      std::vector<std::string> kept;
      for (const std::string& b : list) {
        if (b != dead) kept.push_back(b);
      }
      out.backups->set(m, std::move(kept));
    }
  }

  std::unordered_map<std::string_view, bool> seen;
  for (const auto& [m, p] : parent) {
    if (seen.emplace(p, true).second) out.forwarders.push_back(p);
  }
  out.root = std::move(root);
  out.depth = std::move(depth);
  out.kind = Kind::Tree;
  return out;
}

}  // namespace wxr::calls::plan
