#pragma once
// When and how a meeting's group keys change after members leave: the batcher that
// gathers confirmed departures into one commit, and the kind of commit to make.
// Sans-I/O: time comes in as milliseconds; nothing is kept outside the batcher.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wxr::calls::tree {

// How long a batch stays open for further departures, at most.
inline constexpr std::uint64_t kBatchWindowMs = 1500;
// How long a deferred rekey waits before its commit is sent.
inline constexpr std::uint64_t kSendLagMs = 8000;

// Commit these members' departures now (the list may be empty).
struct Commit {
  std::vector<std::string> ids;
  friend bool operator==(const Commit&, const Commit&) = default;
};
// Ask again at this time (ms).
struct Hold {
  std::uint64_t until = 0;
  friend bool operator==(const Hold&, const Hold&) = default;
};
using BatchDecision = std::variant<Commit, Hold>;

// The departures of one meeting awaiting a commit. Not thread-safe: its owner
// serialises access.
class EvictBatcher {
 public:
  // Adds id (once) and decides; see check.
  [[nodiscard]] BatchDecision confirmed(std::string_view id, std::uint64_t now_ms,
                                        std::uint64_t suspects_left);
  // Decides without adding a member. Opens a window at now when none is open; holds
  // until the window's start + kBatchWindowMs while suspects are left and that time
  // has not come (a clock before the start counts as no time passed); otherwise
  // commits every pending id in order of first confirmation and closes the window.
  [[nodiscard]] BatchDecision check(std::uint64_t now_ms, std::uint64_t suspects_left);

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] std::uint64_t start() const { return start_; }
  [[nodiscard]] const std::vector<std::string>& pending() const { return pending_; }

 private:
  bool started_ = false;
  std::uint64_t start_ = 0;
  std::vector<std::string> pending_;
};

enum class PlanAction : std::uint8_t { Keep, Patch, Rebuild };
// "keep", "patch" or "rebuild".
[[nodiscard]] std::string_view plan_text(PlanAction a);

struct CommitKind {
  bool silent_only = false;
  bool removal_rekey = false;
  bool rekey = false;
  bool deferred_only = false;
  bool defer_rekey = false;
  PlanAction plan = PlanAction::Rebuild;
  std::optional<std::uint64_t> send_lag_ms;  // kSendLagMs exactly when deferred_only
  friend bool operator==(const CommitKind&, const CommitKind&) = default;
};

// The commit for members leaving (silent: those that vanished without a word),
// joins members joining, a forced rekey, a rekey already pending, and whether the
// call runs as a tree. Pure.
[[nodiscard]] CommitKind classify_commit(std::span<const std::string> leaves,
                                         const std::set<std::string>& silent, std::uint64_t joins,
                                         bool force_rekey, bool rekey_pending, bool tree);

}  // namespace wxr::calls::tree
