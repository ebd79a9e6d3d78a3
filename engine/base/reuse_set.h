#pragma once
// An ordered set of small keys that keeps the nodes of erased keys for later
// inserts: a std::set allocates on every insert and frees on every erase, so a key
// that leaves and comes back on every packet (a connection's deadline, its place
// among those ready to send) would cost an allocation each time. At most kSpares
// nodes are kept; the order, lookups and iteration are std::set's.
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace wxr {

template <class K>
class ReuseSet {
 public:
  using Set = std::set<K>;
  using iterator = typename Set::iterator;
  using const_iterator = typename Set::const_iterator;
  static constexpr std::size_t kSpares = 16;

  [[nodiscard]] bool empty() const { return set_.empty(); }
  [[nodiscard]] std::size_t size() const { return set_.size(); }
  [[nodiscard]] bool contains(const K& k) const { return set_.contains(k); }
  [[nodiscard]] iterator begin() { return set_.begin(); }
  [[nodiscard]] iterator end() { return set_.end(); }
  [[nodiscard]] const_iterator begin() const { return set_.begin(); }
  [[nodiscard]] const_iterator end() const { return set_.end(); }

  // True when k was not there before.
  bool insert(const K& k) {
    const auto at = set_.lower_bound(k);
    if (at != set_.end() && !(k < *at)) return false;
    if (spares_.empty()) {
      set_.insert(at, k);
      return true;
    }
    typename Set::node_type node = std::move(spares_.back());
    spares_.pop_back();
    node.value() = k;
    set_.insert(at, std::move(node));
    return true;
  }
  // The element after it.
  iterator erase(iterator it) {
    iterator next = std::next(it);
    keep(set_.extract(it));
    return next;
  }
  // How many were erased (0 or 1).
  std::size_t erase(const K& k) {
    const auto it = set_.find(k);
    if (it == set_.end()) return 0;
    keep(set_.extract(it));
    return 1;
  }
  // How many nodes wait for reuse (a test seam).
  [[nodiscard]] std::size_t spares() const { return spares_.size(); }

 private:
  void keep(typename Set::node_type node) {
    if (spares_.size() < kSpares) spares_.push_back(std::move(node));
  }

  Set set_;
  std::vector<typename Set::node_type> spares_;
};

}  // namespace wxr
