#pragma once
// The engine's methods of the own account: its devices, application signatures and
// the name; the recovery key (showing it as words, checking and completing typed
// words, restoring the account root from words); the backup passcode hash, writing
// and staging whole-store backups; and carrying the message history over to another
// own device. Wrong keys typed into "restore" and "backup.stage" share the
// process-wide limiter of rkwords.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "api/features_common.h"
#include "api/method_table.h"
#include "messaging/backup.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

namespace features {
// "RATE_LIMITED: too many wrong keys; try again at <until>".
[[nodiscard]] EngineError rate_limited(std::uint64_t until);
}  // namespace features

// The largest backup or history container "backup.stage" and "history.import" read
// (both are opened whole in memory).
inline constexpr std::uint64_t kMaxBackupFileBytes = 256ull << 20;

// A backup failure in the engine's coded form ("BAD_BACKUP: not a Wexmor backup",
// ...); a store that refused the write is the input/output error.
[[nodiscard]] EngineError backup_error(BackupError e);

// The handlers of the method table (api/method_table.cpp).
[[nodiscard]] std::expected<Json, EngineError> recovery_key(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> recovery_valid(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> recovery_suggest(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> restore(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> passcode_hash(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> backup_export(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> backup_stage(Engine& e, const Json& p);

namespace conv {
// The handlers of the method table (api/method_table.cpp): the own account's
// devices, application signatures and the name.
[[nodiscard]] Answer devices(Engine& e, const Json& p);
[[nodiscard]] Answer approve_device(Engine& e, const Json& p);
[[nodiscard]] Answer revoke_device(Engine& e, const Json& p);
[[nodiscard]] Answer sign(Engine& e, const Json& p);
[[nodiscard]] Answer verify_sig(Engine& e, const Json& p);
[[nodiscard]] Answer set_name(Engine& e, const Json& p);
}  // namespace conv

namespace features {

// Carrying the message history over: an encrypted container file offered like any
// shared file, its import on the other device, and asking the own devices for their
// history over the network.
inline constexpr std::uint64_t kHistoryDefaultMs = 15'552'000'000;  // 180 days

// The export cut-off: "sinceMs" when it is a non-negative integer, else 180 days
// before now_ms (not below 0).
[[nodiscard]] std::uint64_t history_since(const Json& params, std::uint64_t now_ms);

// The handlers of the method table (api/method_table.cpp). An import from anything
// but another active own device, or under a key that does not open the container,
// fails "NOT_OWN_DEVICE"; a successful one drops the search index.
[[nodiscard]] Answer history_offer(Engine& e, const Json& p);
[[nodiscard]] Answer history_import(Engine& e, const Json& p);
[[nodiscard]] Answer history_request(Engine& e, const Json& p);

}  // namespace features

}  // namespace wxr::api
