#include "calls/tree_evict.h"

#include <algorithm>

namespace wxr::calls::tree {

BatchDecision EvictBatcher::confirmed(std::string_view id, std::uint64_t now_ms,
                                      std::uint64_t suspects_left) {
  if (std::find(pending_.begin(), pending_.end(), id) == pending_.end()) {
    pending_.emplace_back(id);
  }
  return check(now_ms, suspects_left);
}

BatchDecision EvictBatcher::check(std::uint64_t now_ms, std::uint64_t suspects_left) {
  if (!started_) {
    started_ = true;
    start_ = now_ms;
  }
  const std::uint64_t elapsed = now_ms > start_ ? now_ms - start_ : 0;
  if (suspects_left != 0 && elapsed < kBatchWindowMs) return Hold{start_ + kBatchWindowMs};
  Commit out{std::move(pending_)};
  pending_.clear();
  started_ = false;
  start_ = 0;
  return out;
}

std::string_view plan_text(PlanAction a) {
  switch (a) {
    case PlanAction::Keep:
      return "keep";
    case PlanAction::Patch:
      return "patch";
    case PlanAction::Rebuild:
      break;
  }
  return "rebuild";
}

CommitKind classify_commit(std::span<const std::string> leaves, const std::set<std::string>& silent,
                           std::uint64_t joins, bool force_rekey, bool rekey_pending, bool tree) {
  const bool l = !leaves.empty();
  const bool s = l && std::all_of(leaves.begin(), leaves.end(),
                                  [&](const std::string& id) { return silent.contains(id); });
  const bool j = joins > 0;
  CommitKind k;
  if (!l && !j && force_rekey && rekey_pending) {
    k.removal_rekey = k.rekey = k.deferred_only = true;
    k.plan = PlanAction::Keep;
    k.send_lag_ms = kSendLagMs;
  } else if (l && !s) {
    k.removal_rekey = k.rekey = true;
  } else if (s && (j || force_rekey)) {
    k.silent_only = k.removal_rekey = k.rekey = true;
  } else if (s) {
    k.silent_only = k.defer_rekey = true;
    k.plan = tree ? PlanAction::Patch : PlanAction::Rebuild;
  } else if (j) {
    k.rekey = true;
    k.removal_rekey = rekey_pending;
  }
  return k;
}

}  // namespace wxr::calls::tree
