#pragma once
// The engine's key/value store: the one interface every subsystem keeps its state
// through, an in-memory implementation for tests, and the sealed file store.
//
// Keys are path-like UTF-8 text of at most 65,535 bytes whose first segment names
// the owning subsystem ("identity", "contact/<hex>", "log/<hex>..."); values are
// byte strings. `keys` always answers in ascending byte order and callers rely on it.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "store/fileops.h"
#include "store/key_table.h"

namespace wxr {

enum class StoreError : std::uint8_t {
  Io,          // a file operation failed; the previous value is still the one read back
  NotDurable,  // written and readable, but flushing it to stable storage failed
  BadKey,      // the key is not UTF-8 or longer than 65,535 bytes; nothing changed
};

using StoreStatus = std::expected<void, StoreError>;

// Not thread-safe: one owner at a time (the engine at start-up, then the network task).
class Store {
 public:
  virtual ~Store() = default;

  // The current value of key, or nothing when it is absent, unreadable, stale or
  // deleted. Never fails otherwise.
  [[nodiscard]] virtual std::optional<Bytes> get(std::string_view key) const = 0;
  // Replaces the value of key. On any error the value read back is still the
  // previous one, except for NotDurable (the new value is in place but its flush
  // failed; a crash may bring the previous value back).
  virtual StoreStatus put(std::string_view key, ByteView value) = 0;
  // Removes key (absent keys are fine). After it returns, `get` gives nothing even
  // on error; Io means a file could not be removed, NotDurable that its removal
  // was not flushed.
  virtual StoreStatus del(std::string_view key) = 0;
  // Every key beginning with prefix, ascending by byte order.
  [[nodiscard]] virtual std::vector<std::string> keys(std::string_view prefix) const = 0;
  // Writes the store's bookkeeping (called at the end of every timer pass). On
  // error the bookkeeping stays pending and the next call tries again.
  virtual StoreStatus sync() = 0;
  // True when opening found the store older than its last known state.
  [[nodiscard]] virtual bool rollback_detected() const = 0;

  // Opens a write group: the puts and dels that follow, up to the matching
  // commit_group, reach the disk together and are made durable with one flush of
  // the files and one of the directory; after a crash at any point either all of
  // them are read back or none. Reads inside the group see its writes. Groups
  // nest: only the outermost commit writes. A store without groups writes at once.
  virtual void begin_group() {}
  // Closes the innermost group; the outermost one writes. Io: some write of the
  // group failed (what was read back may be the old values until a reopen finishes
  // the group); NotDurable: in place, but the flush failed.
  virtual StoreStatus commit_group() { return {}; }
  // The keys whose records were present but could not be opened when open checked
  // them or a read found them (damaged or sealed under another key); they stay on
  // disk untouched.
  [[nodiscard]] virtual std::vector<std::string> damaged() const { return {}; }
};

// Keeps a write group open for a scope: commits when committed explicitly or
// when it goes out of scope, whichever comes first.
class WriteGroup {
 public:
  explicit WriteGroup(Store& s) : s_(s) { s_.begin_group(); }
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;
  ~WriteGroup() {
    if (open_) (void)s_.commit_group();
  }
  StoreStatus commit() {
    if (!open_) return {};
    open_ = false;
    return s_.commit_group();
  }

 private:
  Store& s_;
  bool open_ = true;
};

namespace store {

inline constexpr std::size_t kMaxKeyLen = 65535;
inline constexpr std::uint32_t kSchema = 2;

// A key the store accepts: valid UTF-8 of at most kMaxKeyLen bytes.
[[nodiscard]] bool valid_key(std::string_view key);
// Whether bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
[[nodiscard]] inline bool is_utf8(ByteView bytes) { return utf8::valid(bytes); }
// Bytes as UTF-8 text with every maximal ill-formed subpart replaced by U+FFFD.
[[nodiscard]] inline std::string utf8_lossy(ByteView bytes) { return utf8::replace_invalid(bytes); }

// Brings the store to the current schema: 0 → 1 → 2, moving every "out/" key to
// "outbox/". A schema other than 0, 1 or 2 is left alone. Idempotent at 2. Stops at
// the first failed write (keeping the old key of a failed move) and returns it.
StoreStatus migrate(Store& s);

}  // namespace store

// The whole store in memory, for tests of other modules. Refuses the keys a
// FileStore refuses; can be told to fail writes and to report a rollback.
class MemStore final : public Store {
 public:
  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const override;
  StoreStatus put(std::string_view key, ByteView value) override;
  StoreStatus del(std::string_view key) override;
  [[nodiscard]] std::vector<std::string> keys(std::string_view prefix) const override;
  StoreStatus sync() override;
  [[nodiscard]] bool rollback_detected() const override { return rollback_; }
  // Groups apply at once in memory; counted so tests see how writes were grouped.
  void begin_group() override { ++depth_; }
  StoreStatus commit_group() override;
  [[nodiscard]] std::size_t group_count() const { return groups_; }

  // Test switches: every later put fails with Io (changing nothing) while set.
  void set_fail_writes(bool fail) { fail_writes_ = fail; }
  void set_rollback(bool rollback) { rollback_ = rollback; }
  [[nodiscard]] std::size_t sync_count() const { return syncs_; }

 private:
  std::map<std::string, Bytes, std::less<>> values_;
  bool fail_writes_ = false;
  bool rollback_ = false;
  std::size_t syncs_ = 0;
  std::size_t depth_ = 0;
  std::size_t groups_ = 0;
};

namespace store {

// The plaintext of a group intent: for each file, its name, the generation it gets
// and whether it is removed.
struct Intent {
  std::string name;
  std::uint64_t generation = 0;
  bool deleted = false;
};

}  // namespace store

// The sealed file store: one directory, one file per key, each value sealed with
// the store key and stamped with a generation. A generation file inside the
// directory and a counter file outside it reveal a directory replaced by an older
// copy; the generation map refuses a single value file put back from an older copy.
//
// Directory: value files named "n" + 40 hex digits (a keyed hash of the key, so no
// key text reaches the file system), ".gens", and hidden temporaries
// ("." + name + ".tmp", ".gens.tmp"). The directory is created 0700, files 0600.
// Outside a group only "mk/" keys are flushed to stable storage (file and
// directory); other values are a write and a rename; ".gens" and the counter are
// written by `sync`.
//
// A write group writes every record to its own temporary ("." + name + "." +
// generation + ".tmp"), then a sealed intent (each file name with the generation
// it gets, or its removal), flushes the file system once, then renames and
// removes. The flush is made when the group holds an "mk/" key (as a lone put
// would); its renames reach the disk with the next group's flush, so until then
// the group's entries stay named in an intent: each intent also names those of the
// last flushed group, and the two intent files ".group" and ".group1" are written
// in turn, so the one naming unflushed renames is never overwritten. An
// unflushed group of one write with nothing unflushed before it needs no intent.
// Open finishes the groups its intents name (only temporaries holding exactly the
// generation an intent names are used, and never over a newer record), removes
// the intents and then every temporary left over. A write of the group that
// failed makes its commit write nothing (Io).
//
// Open reads no value file that is as the last sync left it: the generation map
// names every key, and a value file whose change time is well before the map's
// last write (".gens" or its journal) is taken as the key the map gives it. Value
// files changed since then, names the map does not know, and every file when the
// map or its journal did not load whole, are read and checked. So open costs a
// directory listing with one stat a file, plus what changed since the last sync,
// and the keys are kept front-coded (store::KeyTable), not one string each.
//
// A value file checked at open that does not open (damaged, or from another store)
// is kept as it is and its name listed by `damaged`; a ".gens" or counter file that
// is present but does not open or does not parse counts as a rollback. A file
// damaged without its change time moving is found when it is read: `get` gives
// nothing and `damaged` lists it from then on.
class FileStore final : public Store {
 public:
  // Opens (creating it and its parents when missing) the store in dir, sealed with
  // store_key. counter_path, when given, names the counter file outside dir; its
  // temporary is the path with its extension replaced by "tmp". Runs
  // store::migrate. Io when the directory cannot be made or the migration fails to
  // write. ops defaults to the real file system.
  [[nodiscard]] static std::expected<std::unique_ptr<FileStore>, StoreError> open_with_counter(
      std::string dir, const Secret<32>& store_key, std::optional<std::string> counter_path,
      std::shared_ptr<fileops::FileOps> ops = nullptr);
  // Values stored as they are, file names the key's hex, no generations. Tests only:
  // nothing in the engine or its configuration reaches this.
  [[nodiscard]] static std::expected<std::unique_ptr<FileStore>, StoreError>
  open_plaintext_for_tests(std::string dir, std::shared_ptr<fileops::FileOps> ops = nullptr);

  // The counter path the engine uses for a data directory: dir without trailing
  // "/" followed by ".ctr".
  [[nodiscard]] static std::string counter_path_for(std::string_view dir);
  // The value file name of key in this store's mode.
  [[nodiscard]] std::string file_name(std::string_view key) const;

  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const override;
  StoreStatus put(std::string_view key, ByteView value) override;
  StoreStatus del(std::string_view key) override;
  [[nodiscard]] std::vector<std::string> keys(std::string_view prefix) const override;
  StoreStatus sync() override;
  [[nodiscard]] bool rollback_detected() const override { return rollback_; }
  void begin_group() override { ++depth_; }
  StoreStatus commit_group() override;
  // File names (not keys: a damaged record's key cannot be read) of the value files
  // that did not open.
  [[nodiscard]] std::vector<std::string> damaged() const override { return damaged_; }

  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::size_t map_size() const { return keys_.size(); }

 private:
  FileStore(std::string dir, std::optional<std::string> counter_path,
            std::shared_ptr<fileops::FileOps> ops);
  // A staged write of the open group.
  struct Staged {
    std::string name;
    std::uint64_t generation = 0;
    bool deleted = false;
    Bytes value;
  };
  void load_gens();
  // Replays the generation journal written after the generation file whose sealed
  // bytes were `gens_file`.
  void load_gens_log(ByteView gens_file);
  // The generation map as a whole file, which empties the journal.
  StoreStatus write_gens();
  // Only the keys changed since the last sync, at the end of the journal.
  StoreStatus append_gens();
  // Records key's new generation (kDeleted for a removal) for the next sync.
  void set_gen(std::string_view key, std::uint64_t gen, bool live);
  void finish_group();
  // Removes the temporaries left over and settles which keys have a value file.
  void load_index();
  // Reads one value file at open and takes it into the index when it holds the
  // record its name stands for, not older than the index knows.
  void verify_at_open(const std::string& name);
  void note_damaged(const std::string& name) const;
  StoreStatus stage(std::string_view key, ByteView value, bool deleted);
  void set_aside_damaged(std::string_view key);
  [[nodiscard]] static std::string group_temp(std::string_view name, std::uint64_t generation);
  void drop_staged();
  void migrate_first_layout(const std::string& name);
  [[nodiscard]] std::string path_of(std::string_view name) const;
  // Temporary file, rename, and for flush also fsync of file and directory. Io
  // leaves the old file in place; NotDurable means the rename happened.
  StoreStatus write_atomic(const std::string& name, ByteView content, bool flush);

  std::string dir_;
  std::optional<std::string> counter_path_;
  std::shared_ptr<fileops::FileOps> ops_;
  std::optional<crypto::AeadKey> aead_;  // absent in plaintext mode
  Secret<32> names_key_;                 // all zero in plaintext mode
  std::uint64_t generation_ = 0;
  // The generation the map on disk holds: every record written before its last
  // sync is at most this.
  std::uint64_t synced_generation_ = 0;
  // Every key with a generation floor, and whether its value file is there.
  store::KeyTable keys_;
  // Keys whose generation moved since the last sync: what a journal entry holds.
  std::set<std::string, std::less<>> changed_;
  // The generation file on disk that the journal extends, once this run knows it,
  // the journal's next entry number and length, and whether an entry may be added
  // (false after a torn or foreign tail: the next sync writes the whole map).
  std::optional<ByteArray<16>> gens_id_;
  std::uint64_t log_seq_ = 0;
  std::size_t log_bytes_ = 0;
  bool log_ok_ = false;
  bool log_on_disk_ = false;
  bool dirty_ = false;
  bool rollback_ = false;
  std::size_t depth_ = 0;
  bool group_failed_ = false;
  std::map<std::string, Staged, std::less<>> staged_;
  // The entries of the last flushed group (and of a group whose renames failed),
  // whose renames are not flushed yet, and the intent file the next group writes.
  std::vector<store::Intent> unflushed_;
  std::size_t intent_slot_ = 0;
  // Filled at open and by reads that find a value file which does not open.
  mutable std::vector<std::string> damaged_;
  mutable std::set<std::string, std::less<>> live_damaged_;  // damaged files still under their name
};

namespace store {

inline constexpr std::uint64_t kDeleted = ~std::uint64_t{0};

// A decoded value record.
struct Record {
  std::uint64_t generation = 0;
  std::string key;
  Bytes value;
};

// The plaintext of a current-layout value record: generation, key length, key, value.
[[nodiscard]] Bytes record_plaintext(std::uint64_t generation, std::string_view key,
                                     ByteView value);
// Decodes a record plaintext; with_generation for the current layout, without for
// the earlier one (generation 0). Nothing when the key does not fit or is not UTF-8.
[[nodiscard]] std::optional<Record> parse_record(ByteView plaintext, bool with_generation);
// Seals a value record: 8 random nonce bytes, then the AEAD ciphertext under
// "wxr/v3/store".
[[nodiscard]] Bytes seal_record(const crypto::AeadKey& key, std::uint64_t generation,
                                std::string_view key_text, ByteView value);
// Opens a value record, the current layout first, then the earlier one.
[[nodiscard]] std::optional<Record> open_record(const crypto::AeadKey& key, ByteView file);

// The generation file's plaintext.
struct Gens {
  std::uint64_t generation = 0;
  std::map<std::string, std::uint64_t, std::less<>> map;
};
[[nodiscard]] Bytes gens_plaintext(std::uint64_t generation,
                                   const std::map<std::string, std::uint64_t, std::less<>>& map);
// Lenient: entries are read while they fit; the first misfit ends the parse.
// Nothing when fewer than 8 bytes.
[[nodiscard]] std::optional<Gens> parse_gens(ByteView plaintext);

[[nodiscard]] Bytes intent_plaintext(const std::vector<Intent>& files);
// Nothing unless the whole plaintext parses.
[[nodiscard]] std::optional<std::vector<Intent>> parse_intent(ByteView plaintext);

// The counter file's temporary: the path with its extension replaced by "tmp".
[[nodiscard]] std::string counter_temp_path(std::string_view counter_path);

}  // namespace store

}  // namespace wxr
