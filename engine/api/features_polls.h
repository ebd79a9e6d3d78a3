#pragma once
// Poll counting: per conversation and poll, an index of what the engine has
// already examined in the conversation, so that a later count reads only new
// messages, and the table of those indexes with the final tallies of closed polls.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/features_common.h"
#include "messaging/log.h"
#include "messaging/rich.h"

namespace wxr::api {
class Engine;
}

namespace wxr::api::features {

// What one poll's index has found in its conversation.
struct PollIdx {
  struct Def {
    rich::PollDef poll;
    MessageId id{};
    Identity32 author{};
  };
  struct Close {
    Identity32 author{};
    std::uint64_t seq = 0;
    std::uint64_t lamport = 0;
  };

  std::vector<std::pair<std::uint64_t, rich::Vote>> votes;  // (call sequence, vote)
  std::vector<Close> closes;
  std::optional<Def> def;
  std::set<MessageId> seen;
  std::uint64_t counter = 0;

  // One call's pass: every entry not examined before, found things numbered with
  // the call's sequence. poll_text is the poll id as the caller wrote it; votes
  // and closes must carry that very text, and other bodies without it are not parsed.
  void scan(std::span<const Entry> entries, const MessageId& poll, std::string_view poll_text);
  // The count over eligible voters; nothing without a valid definition. Votes
  // that this index first met in a later call than the author's first close, or
  // in the same call with a later Lamport time, do not count.
  [[nodiscard]] std::optional<rich::Tally> result(const std::set<Identity32>& eligible) const;
};

inline constexpr std::size_t kPollIndexes = 257;    // a table this full is emptied
inline constexpr std::size_t kFinalTallies = 4096;  // closed polls remembered

// The engine's poll indexes. A closed poll's tally is kept apart from the indexes,
// so that emptying the table never changes it while the engine runs.
class PollTable {
 public:
  using Key = std::pair<ConvId, MessageId>;

  // Counts the poll over the conversation's entries (log order); nothing for an
  // unknown or invalid poll.
  [[nodiscard]] std::optional<rich::Tally> tally(const ConvId& conv, const MessageId& poll,
                                                 std::string_view poll_text,
                                                 const std::set<Identity32>& eligible,
                                                 std::span<const Entry> entries);
  [[nodiscard]] std::size_t size() const { return indexes_.size(); }

 private:
  void keep_final(const Key& key, const rich::Tally& t);

  std::mutex m_;
  std::map<Key, PollIdx> indexes_;
  std::map<Key, rich::Tally> finals_;
  std::deque<Key> final_order_;  // oldest first
};

}  // namespace wxr::api::features
