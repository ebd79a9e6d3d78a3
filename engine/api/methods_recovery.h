#pragma once
// The engine's recovery-key and backup methods: showing the key as words, checking
// and completing typed words, restoring the account root from words, the backup
// passcode hash, and writing and staging whole-store backups. Wrong keys typed into
// "restore" and "backup.stage" share the process-wide limiter of rkwords.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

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

}  // namespace wxr::api
