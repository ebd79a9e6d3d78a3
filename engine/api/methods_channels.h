#pragma once
// The engine's channel, channel post and community methods. None sends anything to
// peers: the caller carries invites, admin lists, posts, digests and community
// records between installations and feeds back in what it receives.
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/params.h"
#include "base/bytes.h"
#include "keys/crypto.h"

namespace wxr::api {

class Engine;

// "channel.create", "channel.join", "channel.list", "channel.admins",
// "channel.adminsUpdate", "channel.neighbours", "channel.publish", "channel.receive",
// "channel.posts", "channel.digest", "channel.missing" and the community methods;
// nothing for any other method.
[[nodiscard]] std::optional<std::expected<Json, EngineError>> channel_methods(
    Engine& engine, std::string_view method, const Json& params);

// "community.create", "community.edit" and "community.check"; nothing for any other
// method.
[[nodiscard]] std::optional<std::expected<Json, EngineError>> community_methods(
    Engine& engine, std::string_view method, const Json& params);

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
