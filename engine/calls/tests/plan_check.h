#pragma once
// Shape checks of tree plans, shared by the plan tests and the plan fuzz targets:
// each returns the first fault found as text, or the empty text for a sound plan.
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calls/plan.h"

namespace wxr::calls::plan::check {

// True when following parents upward from x reaches m (x == m included).
inline bool below(const Plan& p, std::string_view x, std::string_view m) {
  for (std::size_t steps = 0; steps <= p.parent.size(); ++steps) {
    if (x == m) return true;
    const std::string* up = p.parent.find(x);
    if (up == nullptr) return false;
    x = *up;
  }
  return false;
}

// A tree over exactly `members`: each once in depth, each but the root with a
// parent, no cycles, every member reaching the root, depth(m) = depth(parent(m)) + 1
// and equal to its breadth-first depth, successor a child of the root.
inline std::string tree_shape(const Plan& p, const std::set<std::string>& members) {
  if (p.kind != Kind::Tree) return "not a tree";
  if (p.depth.size() != members.size()) return "depth does not list every member once";
  for (const auto& [m, d] : p.depth) {
    if (!members.contains(m)) return "depth lists " + m + ", not a member";
  }
  const std::uint32_t* rd = p.depth.find(p.root);
  if (rd == nullptr || *rd != 0) return "root not at depth 0";
  if (p.parent.contains(p.root)) return "root has a parent";
  if (p.parent.size() + 1 != members.size()) return "parent does not cover the members";
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  for (const auto& [m, parent] : p.parent) {
    const std::uint32_t* d = p.depth.find(m);
    const std::uint32_t* pd = p.depth.find(parent);
    if (d == nullptr || pd == nullptr) return "parent entry outside the tree: " + m;
    if (*d != *pd + 1) return "depth of " + m + " is not its parent's + 1";
    children[parent].push_back(m);
  }
  // Breadth first from the root: every member reached, at its recorded depth.
  std::unordered_map<std::string_view, std::uint32_t> bfs{{p.root, 0}};
  std::vector<std::string_view> queue{p.root};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (const std::string_view c : children[queue[head]]) {
      if (bfs.contains(c)) return "reached twice";
      bfs[c] = bfs[queue[head]] + 1;
      queue.push_back(c);
    }
  }
  if (bfs.size() != members.size()) return "a member does not reach the root";
  for (const auto& [m, d] : bfs) {
    if (*p.depth.find(m) != d) return "depth differs from the breadth-first depth";
  }
  if (p.successor) {
    const std::string* sp = p.parent.find(*p.successor);
    if (sp == nullptr || *sp != p.root) return "successor not a child of the root";
  }
  return "";
}

// A plan as built: tree_shape, and besides only forwarders parent others, the
// successor is a forwarder, caps are finite, and no backup is the member's parent,
// the member, a member below it, or deeper than its parent (but for the successor
// as a backup of the root's other children).
inline std::string built_tree(const Plan& p, const std::set<std::string>& members) {
  if (std::string e = tree_shape(p, members); !e.empty()) return e;
  const std::set<std::string_view> fwd(p.forwarders.begin(), p.forwarders.end());
  if (fwd.size() != p.forwarders.size()) return "a forwarder listed twice";
  if (!fwd.contains(p.root)) return "root not a forwarder";
  for (const auto& [m, parent] : p.parent) {
    if (!fwd.contains(parent)) return "parent " + parent + " is not a forwarder";
  }
  if (p.successor && !fwd.contains(*p.successor)) return "successor not a forwarder";
  if (!p.cap || !p.backups) return "cap or backups missing";
  if (p.cap->size() != p.forwarders.size()) return "cap does not match the forwarders";
  for (const auto& [f, c] : *p.cap) {
    if (!fwd.contains(f) || !std::isfinite(c) || c < 0) return "bad cap entry " + f;
  }
  const auto check_feeder = [&](const std::string& m, const std::string& b) -> std::string {
    const std::string* parent = p.parent.find(m);
    if (parent == nullptr) return "backup for the root " + m;
    if (b == *parent) return "backup " + b + " is the parent of " + m;
    if (below(p, b, m)) return "backup " + b + " is " + m + " or below it";
    // The successor backs up the root's children from one level below the root.
    const bool successor_for_root_child = *parent == p.root && p.successor == b;
    if (!successor_for_root_child && *p.depth.find(b) > *p.depth.find(*parent)) {
      return "backup deeper than the parent";
    }
    if (!fwd.contains(b)) return "backup not a forwarder";
    return "";
  };
  for (const auto& [m, b] : p.backup) {
    if (std::string e = check_feeder(m, b); !e.empty()) return e;
  }
  for (const auto& [m, list] : *p.backups) {
    if (!p.backup.contains(m)) return "backups without a backup";
    std::set<std::string_view> seen{*p.backup.find(m)};
    for (const std::string& b : list) {
      if (std::string e = check_feeder(m, b); !e.empty()) return e;
      if (!seen.insert(b).second) return "a backup named twice";
    }
  }
  return "";
}

}  // namespace wxr::calls::plan::check
