#pragma once
// The engine's channel, channel post and community methods. None sends anything to
// peers: the caller carries invites, admin lists, posts, digests and community
// records between installations and feeds back in what it receives.
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "api/method_table.h"
#include "base/bytes.h"
#include "keys/crypto.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

// The handlers of the method table (api/method_table.cpp).
[[nodiscard]] std::expected<Json, EngineError> channel_create(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_join(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_list(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_admins(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_admins_update(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_neighbours(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_publish(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_receive(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_posts(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_digest(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> channel_missing(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> community_create(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> community_edit(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> community_check(Engine& e, const Json& p);

// The string members of the array params[key], in order, each as unhex<16> (the
// first bad one fails with its error); members of other kinds are skipped. An empty
// list when the member is missing or not an array.
[[nodiscard]] std::expected<std::vector<ByteArray<16>>, EngineError> hex16_list(
    const Json& params, std::string_view key);

// A copy of the device's identity, read by a job on the network task.
[[nodiscard]] crypto::Identity device_identity(Engine& engine);

// The required string parameter key, decoded with unhex_vec.
[[nodiscard]] std::expected<Bytes, EngineError> hex_param(const Json& params, std::string_view key);

}  // namespace wxr::api
