#pragma once
// The engine's group methods: listing and creating groups, paging their members,
// reading and changing a group's policy, a new key epoch, removing a member,
// leaving, and application secrets derived from a group's keys.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/method_table.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

inline constexpr std::size_t kGroupNameChars = 80;
inline constexpr std::size_t kMembersDefault = 50;
inline constexpr std::size_t kMembersMax = 200;

// The longest prefix of text with at most max Unicode scalar values; text is
// valid UTF-8 (as every JSON string the engine reads), so no character is split.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t max);

// The handlers of the method table (api/method_table.cpp). Parameters are read on
// the calling thread, each method then runs one job on the network task.
// "group.setPolicy" fails "NOT_CREATOR" when the client refuses the change;
// "group.exporter" fails "NO_GROUP" for a group this device is not in and "BAD:
// reserved label" for a label beginning with "wxr/", the prefix of the client's own
// derivations.
[[nodiscard]] std::expected<Json, EngineError> group_list(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> group_create(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> group_members(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> group_policy(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> group_set_policy(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> group_update(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> group_remove(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> group_leave(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> group_exporter(Engine& e, const Json& p);

}  // namespace wxr::api
