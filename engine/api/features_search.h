#pragma once
// Full-text search over the account's whole message history: an in-memory index
// built from the client's conversation logs, cached in the engine and rebuilt
// whenever the logs' fingerprint changes. Nothing of it is ever stored.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "api/features_common.h"
#include "messaging/log.h"
#include "messaging/search.h"

namespace wxr {
class Client;
}

namespace wxr::api {
class Engine;
}

namespace wxr::api::features {

inline constexpr std::size_t kSearchDefault = 50;
inline constexpr std::size_t kSearchMax = 500;

// The index and the history fingerprint it was built for. The mutex is held
// through a rebuild, so concurrent searches wait for one build.
struct SearchCache {
  std::mutex m;
  std::pair<std::uint64_t, std::uint64_t> fingerprint{};
  std::optional<search::Index> index;
  std::uint64_t builds = 0;  // how many times an index was built
};

// The index of every conversation log: texts, file names, polls (question and
// options), cards and labels of fixed locations; view-once files and live locations
// never. An "edit" replaces, a "del" removes, the text of a message met earlier in
// the same build and written by the same identity. Reads the client only; runs on
// the network task.
[[nodiscard]] search::Index build_index(const Client& c);
// The same over any logs, in map order, reading bodies not in memory from store
// (null: only bodies in memory) a page at a time.
[[nodiscard]] search::Index build_index(const std::map<ConvId, ConversationLog>& logs,
                                        const Store* store = nullptr);

// Drops the cached index so that the next search rebuilds it (after changes the
// fingerprint may miss: a forgotten message, an import).
void drop_search_index(Engine& e);

}  // namespace wxr::api::features
