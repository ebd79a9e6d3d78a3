#pragma once
// The client's file-transfer tables and the store records behind them: offered
// files, downloads with their statistics and destinations, blobs held for others,
// and the queue of chunks waiting to be served. All of it runs on the network task.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/wire.h"
#include "messaging/download.h"
#include "messaging/files.h"

namespace wxr::client {

using FileId = files::Hash;

// Largest blob held for others, and the most bytes held in all.
inline constexpr std::uint64_t kMaxHeldBytes = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxHolds = 64;
inline constexpr std::size_t kMaxHoldsPerOwner = 16;
// Chunk requests of one peer that may wait in the serve queue (256 MiB of chunks);
// later indexes are dropped and asked for again after the requester's time-out.
inline constexpr std::size_t kMaxServePerPeer = 4096;
// Ids whose stored offer no longer matches its file, remembered so that requests
// for them do not re-read the file each time; cleared when full.
inline constexpr std::size_t kMaxStaleShares = 256;
// A download's peers kept in its "dlmeta/" record.
inline constexpr std::size_t kMaxRecordedPeers = 16;
inline constexpr std::size_t kMaxDestPath = 4096;
inline constexpr std::size_t kMaxHoldBitfield = 1'048'576;

// A file kept for another peer until its recipient fetched it.
struct Hold {
  std::vector<files::Hash> leaves;
  Bytes bitfield;            // bit i: byte i / 8, bit i % 8 (least significant first)
  files::Manifest manifest;  // version 1: size and root of the encrypted file
  ByteArray<32> owner{};
  ByteArray<32> recipient{};
  std::uint64_t expiry = 0;  // unix seconds
  std::uint64_t count = 0;   // chunks stored

  [[nodiscard]] std::uint64_t chunks() const { return manifest.chunks(); }
  [[nodiscard]] bool has(std::uint64_t index) const {
    return index / 8 < bitfield.size() && ((bitfield[index / 8] >> (index % 8)) & 1) != 0;
  }
  [[nodiscard]] bool leaves_complete() const { return leaves.size() == chunks(); }
};

// The "hold/" record: manifest, owner, recipient, expiry (u64), the bitfield as a
// varint-length string, a u32 leaf count and the leaves.
[[nodiscard]] Bytes encode_hold(const Hold& h);
// The count is the number of set bits among the first chunk-count bits. Truncated,
// Malformed (manifest) or Invalid (a bitfield over 1 MiB, more leaves than chunks).
[[nodiscard]] wire::Result<Hold> decode_hold(ByteView record);

// The "dlmeta/" record: manifest, varint path length, path, count byte, peers.
struct DlMetaRecord {
  files::Manifest manifest;
  std::string path;
  std::vector<ByteArray<32>> peers;
};
// At most the first 16 peers are written.
[[nodiscard]] Bytes encode_dlmeta(const files::Manifest& m, const std::string& path,
                                  const std::vector<ByteArray<32>>& peers);
// The path is read with invalid UTF-8 replaced; a peer cut short is left out. Fails
// without the count byte, for a path over 4,096 bytes or a bad manifest.
[[nodiscard]] wire::Result<DlMetaRecord> decode_dlmeta(ByteView record);

// The "share/" record: 0xFF, the 32-byte file key (zeros for none), the path.
struct ShareRecord {
  std::optional<files::FileKey> key;
  std::string path;
};
[[nodiscard]] Bytes encode_share(const std::optional<files::FileKey>& key, const std::string& path);
// A value that does not begin with 0xFF or is not longer than 33 bytes is a bare
// path of a file without key.
[[nodiscard]] ShareRecord decode_share(ByteView record);

// Bits set among the first n bits of a byte-form bitfield.
[[nodiscard]] std::uint64_t count_bits(ByteView bitfield, std::uint64_t n);

// A download's destination and the time of its last Progress event.
struct DlMeta {
  std::string path;
  std::uint64_t last_progress = 0;
};

// What the download step and the file tick keep per download.
struct DlStat {
  std::map<std::uint32_t, std::uint64_t> asked;  // source id → last availability request
  std::optional<std::uint64_t> leaves_asked;     // the last leaves request
  std::uint64_t leaves_turn = 0;
  std::optional<std::uint64_t> sample_time;
  std::uint64_t sample_bytes = 0;
  double rate = 0;
  std::optional<std::uint64_t> progress_time;
  std::vector<files::Hash> leaf_acc;
  std::uint64_t leaf_messages = 0;
  std::uint64_t leaf_rejected = 0;
};

// A download and its peers; a peer's position is its source id.
struct DownloadEntry {
  files::Download dl;
  std::vector<ByteArray<32>> peers;
};

struct ServeItem {
  ByteArray<32> peer{};
  FileId file{};
  std::uint64_t index = 0;
  bool requested = false;  // a peer's request (counted against its bound), not a push
};

struct FileTables {
  std::map<FileId, files::Shared> shares;
  std::set<FileId> stale_shares;
  std::map<FileId, DownloadEntry> downloads;
  std::map<FileId, DlStat> stats;
  std::map<FileId, DlMeta> meta;
  std::map<FileId, Hold> holds;
  std::map<FileId, std::vector<ByteArray<32>>> holders;
  std::deque<ServeItem> serve;
  std::set<std::tuple<ByteArray<32>, FileId, std::uint64_t>> serve_set;
  std::map<ByteArray<32>, std::size_t> serve_requested;  // per peer, while queued
  std::uint64_t upload_bytes = 0;
  std::optional<std::uint64_t> last_upload;
  std::uint64_t last_activity = 0;  // the last chunk sent or taken
  std::uint64_t next_step = 0;
  std::uint64_t next_diag = 0;
  // The previous transfer-diagnostics sample: time, downloads' received, uploads.
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> diag_sample;
};

}  // namespace wxr::client
