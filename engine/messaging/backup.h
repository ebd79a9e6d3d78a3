#pragma once
// Backups: the whole store minus machine-local state as a flat snapshot ("WXKV"),
// sealed into a blob ("WXBK") under a 32-byte secret. Restoring is staged: `stage`
// opens a blob and parks its snapshot under "restore/pending"; at the next start
// `apply_pending` replaces the store's contents with it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "store/store.h"

namespace wxr {

enum class BackupError : std::uint8_t {
  BadBackup = 0,    // not a backup (or a record too large to be one)
  WrongSecret = 1,  // the secret or its kind does not open the blob
  Truncated = 2,    // a segment is missing, cut short or altered
  Kdf = 3,          // key derivation or key format
  Io = 4,           // the store refused a write
};

// The engine's text code of an error: "BAD_BACKUP", "WRONG_SECRET", ...
[[nodiscard]] std::string_view backup_error_code(BackupError e);

struct BackupSecret {
  enum class Kind : std::uint8_t { Recovery = 0, Transfer = 1 };
  Kind kind = Kind::Recovery;
  Secret<32> bytes;
};

namespace backup {

inline constexpr std::size_t kHeaderLen = 77;
inline constexpr std::size_t kSegmentLen = 1048576;
inline constexpr std::size_t kMaxKeyLen = 4096;
inline constexpr std::size_t kMaxValueLen = 67108864;
inline constexpr std::string_view kPendingKey = "restore/pending";

// Machine-local prefixes, never exported and never restored.
inline constexpr std::array<std::string_view, 10> kExcluded = {
    "hold/",        "holdc/",  "dl/",      "dht_nodes", "ml_nodes",
    "relay_budget", "lroutes", "restore/", "port",      "mk/"};
[[nodiscard]] bool is_excluded(std::string_view key);

// One record of a snapshot; views into the snapshot bytes it was parsed from.
struct SnapshotRecord {
  std::string_view key;
  ByteView value;
};

// Every non-excluded key of s with its value (read through s, so a ShredStore
// gives log records in their opened form). BadBackup when a record's key is over
// 4,096 bytes or its value over 64 MiB: the result could never be restored.
[[nodiscard]] std::expected<SecretBytes, BackupError> snapshot(const Store& s);
// The records of a snapshot, in order; BadBackup for anything malformed.
[[nodiscard]] std::expected<std::vector<SnapshotRecord>, BackupError> parse_snapshot(
    ByteView bytes);

// Seals content under secret: header, then 1 MiB segments with the last flagged.
[[nodiscard]] std::expected<Bytes, BackupError> seal(ByteView content, const BackupSecret& secret);
// The content of a blob. BadBackup: not a blob; WrongSecret: the kind does not
// match or the key does not unwrap; Truncated: a segment is missing or damaged.
[[nodiscard]] std::expected<SecretBytes, BackupError> open(ByteView blob,
                                                           const BackupSecret& secret);

struct StageCounts {
  std::size_t records = 0;
  std::size_t conversations = 0;  // distinct conversation ids among "log/" keys
  std::size_t messages = 0;       // "log/" keys
};
// Opens blob, checks its snapshot and parks it under "restore/pending" (replacing
// any earlier one). Io when the store refuses the write.
[[nodiscard]] std::expected<StageCounts, BackupError> stage(Store& s, ByteView blob,
                                                            const BackupSecret& secret);
// Applies a staged snapshot: deletes every key but "restore/pending", writes the
// snapshot's non-excluded records in order, then drops the staged snapshot and
// syncs. true when applied, false when nothing (valid) was staged; an undecodable
// staged snapshot is dropped. Io when a write failed: the staged snapshot is kept,
// so the next start applies it again from the beginning. Run it on the
// ShredStore, so log records are shredded again.
[[nodiscard]] std::expected<bool, BackupError> apply_pending(Store& s);

// Argon2id (version 0x13) over the passcode trimmed of Unicode white space, with
// memory 19,456 KiB, 2 passes, 1 lane, 32 bytes out. A salt under 8 bytes (the
// empty one too) is followed by the 15 bytes "vintry-lockword". Kdf when hashing
// fails.
[[nodiscard]] std::expected<Secret<32>, BackupError> passcode_hash(std::string_view passcode,
                                                                   ByteView salt);

// The Argon2id binding itself, with every input, for the known-answer tests.
struct Argon2Params {
  std::uint32_t passes;
  std::uint32_t memory_kib;
  std::uint32_t lanes;
};
[[nodiscard]] bool argon2id(const Argon2Params& p, ByteView password, ByteView salt,
                            ByteView secret, ByteView associated, std::span<std::uint8_t> out);

// Text without leading and trailing Unicode White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace backup
}  // namespace wxr
