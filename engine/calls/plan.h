#pragma once
// Call plans: how media flows through a group call or broadcast. A plan is a mesh
// (everyone sends to everyone) or a tree of forwarders with backup feeders. This
// module holds the plan record, its JSON text and hash, the tuning options, plan
// building and plan repair. Everything is a pure function of its arguments, and
// nothing depends on hash-map iteration: the same input gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calls/score.h"

namespace wxr::calls::plan {

using Json = nlohmann::json;

// A map that keeps its entries in insertion order with unique keys; setting an
// existing key replaces its value where it stands. Lookups by key are O(1); erase
// is O(size) because the entries after it move up. The index is an open-addressed
// table of entry positions, so a copy is two flat vectors and keys are stored once.
template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  void set(std::string_view key, V value) {
    if (slots_.empty()) rehash(16);  // moved from
    const std::size_t slot = locate(key);
    if (slots_[slot] != 0) {
      entries_[slots_[slot] - 1].second = std::move(value);
      return;
    }
    entries_.emplace_back(std::string(key), std::move(value));
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    if (2 * entries_.size() >= slots_.size()) rehash(2 * slots_.size());
  }
  [[nodiscard]] const V* find(std::string_view key) const {
    if (entries_.empty()) return nullptr;
    const std::uint32_t at = slots_[locate(key)];
    return at == 0 ? nullptr : &entries_[at - 1].second;
  }
  [[nodiscard]] V* find(std::string_view key) {
    return const_cast<V*>(std::as_const(*this).find(key));
  }
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Removes key's entry, if any; the others keep their order. True when one went.
  bool erase(std::string_view key) {
    if (entries_.empty()) return false;
    const std::uint32_t at = slots_[locate(key)];
    if (at == 0) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at - 1));
    rehash(slots_.size());
    return true;
  }
  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (2 * n >= slots_.size()) rehash(table_size_for(n));
  }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }

  // Equal when the entries are equal in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  static std::size_t table_size_for(std::size_t n) {
    std::size_t size = 16;
    while (size <= 2 * n) size *= 2;
    return size;
  }
  // The slot holding key, or the empty slot where it would go. The table is never
  // more than half full, so the probe ends.
  std::size_t locate(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(key)&mask;
    while (slots_[i] != 0 && entries_[slots_[i] - 1].first != key) i = (i + 1) & mask;
    return i;
  }
  void rehash(std::size_t size) {
    slots_.assign(size, 0);
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      slots_[locate(entries_[e].first)] = static_cast<std::uint32_t>(e + 1);
    }
  }

  std::vector<Entry> entries_;
  // 0 for an empty slot, else the entry's position + 1; a power of two in size.
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(16, 0);
};

// The tuning of plan building and scoring. JSON keys in comments.
struct PlanOptions {
  double per_child_kbps = 2800;  // "perChildKbps": upload one child costs a forwarder
  double fanout_cap = 16;        // "fanoutCap": most children any member may feed
  double upload_share = 0.8;     // "uploadShare": share of upload usable for media
  double upward_kbps = 2300;     // "upwardKbps": upload kept for a member's own media
  std::uint64_t mesh_max = 6;    // "meshMax": largest member count planned as a mesh
  double hysteresis = 0.25;      // "hysteresis": score bonus of previous forwarders
  double reserve_frac = 0.2;     // "reserveFrac": capacity held back for backup duty
  double slack = 0.15;           // "slack": forwarder capacity headroom over demand
  double hop_cost_ms = 60;       // "hopCostMs": latency charged per tree level
  double min_fanout = 4;         // "minFanout": capacity needed in the first pass
  std::uint64_t backups = 2;     // "backups": backup feeders named per member
  std::uint32_t max_depth = 3;   // "maxDepth": deepest tree level

  // Starts from the defaults; when v is an object, each key above holding a finite
  // JSON number replaces its default (other keys and values are ignored). The
  // counts drop the fraction toward zero and saturate: negative gives 0, beyond the
  // type's range its largest value. Any other v (null when absent) gives the defaults.
  [[nodiscard]] static PlanOptions from_json(const Json& v);

  friend bool operator==(const PlanOptions&, const PlanOptions&) = default;
};

enum class Kind : std::uint8_t { Tree, Mesh };

struct Plan {
  std::uint64_t version = 1;  // a new plan is the previous one's version + 1
  Kind kind = Kind::Mesh;
  std::string root;                      // depth 0: the top of a tree, a mesh's first member
  std::optional<std::string> successor;  // takes over from the root
  OrderedMap<std::string> parent;        // each non-root member's feeder
  OrderedMap<std::string> backup;        // each member's first backup feeder
  std::optional<OrderedMap<std::vector<std::string>>> backups;  // further backup feeders
  OrderedMap<std::uint32_t> depth;                              // hops from the root
  std::vector<std::string> forwarders;                          // members that relay media
  bool overloaded = false;                // the forwarders' capacity does not cover the members
  std::optional<OrderedMap<double>> cap;  // children each forwarder was planned with

  // The plan's JSON text: no white space, keys in the fixed order version, kind,
  // root, successor (when present), parent, backup, backups (when present), depth,
  // forwarders, overloaded, cap (when present); maps as objects in map order, every
  // text through util::js, caps through num. Valid JSON whenever every cap is finite
  // (plans built here always are).
  [[nodiscard]] std::string to_json() const;

  // The plan in v, or nothing when v is not one: required "version" (a count),
  // "kind" (exactly "tree" is a tree, any other string a mesh), "root", "parent",
  // "backup", "depth" (counts, low 32 bits kept), "forwarders", "overloaded";
  // optional "successor" (only a string counts, anything else leaves none),
  // "backups" and "cap" (finite numbers) which reject the plan when present but
  // malformed. A map is an object, read in the byte order of its keys, or an array
  // of pairs [key, value, ...] in array order where a repeated key keeps its first
  // place and takes the later value.
  [[nodiscard]] static std::optional<Plan> from_json(const Json& v);

  friend bool operator==(const Plan&, const Plan&) = default;
};

// 64 lowercase hexadecimal digits: SHA-256 of the canonical text
// {"v":..,"k":..,"r":..,"s":..,"o":..,"f":[..],"p":[..],"b":[..],"bs":[..]} with the
// maps as pair arrays sorted by key. Forwarders stay in list order; depth and cap
// are left out, so plans differing only in those or in map order hash the same.
[[nodiscard]] std::string plan_hash(const Plan& plan);

// A float as JSON number text, never with an exponent: a whole number below 10^15
// in magnitude as a decimal integer (-0 gives "0"), anything else as the shortest
// plain decimal text that reads back as the same float. Non-finite gives "null".
[[nodiscard]] std::string num(double x);

// What build_plan plans from.
struct PlanInput {
  std::optional<PlanOptions> opts;                                 // the defaults when absent
  std::vector<std::string> members;                                // any order, duplicates allowed
  std::map<std::string, score::NodeMetrics, std::less<>> metrics;  // members may be missing
  std::set<std::string, std::less<>> exclude;                      // never forward
  std::map<std::string, double, std::less<>> weights;  // child slots taken; 1 when missing
  std::optional<Plan> prev;                            // the plan in force
};

// The plan for input: a mesh for at most meshMax members (sorted, duplicates
// dropped), otherwise a tree rooted at the best forwarder, with bounded depth,
// latency-chosen parents, a successor for the root and backup feeders for every
// member; previous forwarders, parents, root, successor and nearly unchanged
// capacities are kept where the rules allow. Never fails; caps are always finite.
[[nodiscard]] Plan build_plan(const PlanInput& input);

// The plan with dead taken out, version + 1. A mesh only loses dead's depth (and
// the root becomes fallback_root if dead was it). A tree: the successor (if alive)
// or fallback_root replaces a dead root; dead's children move to their first live
// backup feeder that was in the plan, else the root; depths are recomputed breadth
// first and members left unreachable hang directly below the root; forwarders are
// listed in tree order. Never fails.
[[nodiscard]] Plan remove_from_plan(const Plan& plan, std::string_view dead,
                                    std::string_view fallback_root);

}  // namespace wxr::calls::plan
