#pragma once
// The engine's recovery-key and backup methods: showing the key as words, checking
// and completing typed words, restoring the account root from words, the backup
// passcode hash, and writing and staging whole-store backups. Wrong keys typed into
// "restore" and "backup.stage" share the process-wide limiter of rkwords.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "api/error.h"
#include "api/params.h"
#include "messaging/backup.h"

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

// "recoveryKey", "recovery.valid", "recovery.suggest", "restore" and
// "crypto.passcodeHash"; nothing for any other method.
[[nodiscard]] std::optional<std::expected<Json, EngineError>> recovery_methods(
    Engine& engine, std::string_view method, const Json& params);
// "backup.export" and "backup.stage"; nothing for any other method.
[[nodiscard]] std::optional<std::expected<Json, EngineError>> backup_methods(
    Engine& engine, std::string_view method, const Json& params);

}  // namespace wxr::api
