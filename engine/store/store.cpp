#include "store/store.h"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "keys/blake3.h"
#include "base/wire.h"

namespace wxr {
namespace store {

bool valid_key(std::string_view key) { return key.size() <= kMaxKeyLen && is_utf8(as_bytes(key)); }

StoreStatus migrate(Store& s) {
  std::uint32_t v = 0;
  if (auto cur = s.get("schema"); cur && cur->size() == 4) {
    v = (std::uint32_t{(*cur)[0]} << 24) | (std::uint32_t{(*cur)[1]} << 16) |
        (std::uint32_t{(*cur)[2]} << 8) | (*cur)[3];
  }
  if (v > 1) return {};
  auto put_schema = [&s](std::uint32_t n) {
    wire::Writer w;
    w.put_u32(n);
    return s.put("schema", w.bytes());
  };
  if (v == 0) {
    if (auto st = put_schema(1); !st) return st;
  }
  for (const std::string& old : s.keys("out/")) {
    std::optional<Bytes> value = s.get(old);
    if (!value) continue;
    const std::string moved = "outbox/" + old.substr(4);
    StoreStatus st = s.put(moved, *value);
    secure_wipe(value->data(), value->size());
    if (!st) return st;
    if (st = s.del(old); !st && st.error() != StoreError::NotDurable) return st;
  }
  return put_schema(kSchema);
}

}  // namespace store

// ---- MemStore ----

std::optional<Bytes> MemStore::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

StoreStatus MemStore::put(std::string_view key, ByteView value) {
  if (!store::valid_key(key)) return std::unexpected(StoreError::BadKey);
  if (fail_writes_) return std::unexpected(StoreError::Io);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), Bytes(value.begin(), value.end()));
  } else {
    secure_wipe(it->second.data(), it->second.size());
    it->second.assign(value.begin(), value.end());
  }
  return {};
}

StoreStatus MemStore::del(std::string_view key) {
  if (auto it = values_.find(key); it != values_.end()) {
    secure_wipe(it->second.data(), it->second.size());
    values_.erase(it);
  }
  return {};
}

std::vector<std::string> MemStore::keys(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->first);
  }
  return out;
}

StoreStatus MemStore::sync() {
  ++syncs_;
  return {};
}

StoreStatus MemStore::commit_group() {
  if (depth_ == 0) return {};
  if (--depth_ == 0) ++groups_;
  return {};
}

}  // namespace wxr

// ---- sealed records ----

namespace wxr::store {
namespace {

constexpr std::string_view kRecordAd = "wxr/v3/store";
constexpr std::string_view kRecordAdV2 = "wxr/v2/store";
constexpr std::string_view kGensAd = "wxr/v3/gens";
constexpr std::string_view kCounterAd = "wxr/v3/counter";
constexpr std::string_view kGensName = ".gens";
constexpr std::string_view kGensTemp = ".gens.tmp";
// The generation journal: sealed entries of the keys changed at each sync, after the
// generation file they extend, so a sync costs what changed rather than the whole
// map (which holds every key ever written).
constexpr std::string_view kGensLogAd = "wxr/v3/gens-log";
constexpr std::string_view kGensLogName = ".gens.log";
// The journal is folded into the generation file once it outgrows this or the map.
constexpr std::size_t kGensLogFloor = std::size_t{1} << 20;
constexpr std::size_t kGensLogPerKey = 24;
constexpr std::string_view kGroupAd = "wxr/v3/group";
// Two intent files, written in turn, so that a new intent never overwrites the
// only one that names renames not yet flushed.
constexpr std::string_view kGroupNames[2] = {".group", ".group1"};
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kDamagedSuffix = ".damaged";
// Opening a store of at least this many keys gives the memory it read them into
// back to the system.
constexpr std::size_t kTrimAfterKeys = 16384;
// How long before the last sync a value file must have last changed for open to
// take it as that sync left it.
constexpr std::int64_t kSettleMarginNs = 2'000'000'000;

std::uint64_t be64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

void wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }

// 8 random nonce bytes, then the AEAD ciphertext of plaintext.
Bytes seal_file(const crypto::AeadKey& key, std::string_view ad, ByteView plaintext) {
  const ByteArray<8> n = crypto::random_bytes<8>();
  Bytes out(n.begin(), n.end());
  key.seal_append(be64(n), as_bytes(ad), plaintext, out);
  return out;
}

std::optional<Bytes> open_file(const crypto::AeadKey& key, std::string_view ad, ByteView file) {
  if (file.size() < 8) return std::nullopt;
  return key.open(be64(file), as_bytes(ad), file.subspan(8));
}

// Names one sealed generation file: its nonce makes every write's bytes new.
ByteArray<16> gens_file_id(ByteView file) {
  const ByteArray<32> h = crypto::sha256(file);
  ByteArray<16> id{};
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

// Calls fn(key, generation) for each generation-file entry while they fit, and
// gives the file's own generation; nothing when fewer than 8 bytes.
template <class Fn>
std::optional<std::uint64_t> each_gen(ByteView plaintext, Fn fn) {
  if (plaintext.size() < 8) return std::nullopt;
  std::size_t pos = 8;
  while (plaintext.size() - pos >= 10) {
    const std::size_t len = std::size_t{plaintext[pos]} << 8 | plaintext[pos + 1];
    if (plaintext.size() - pos < len + 10) break;
    fn(utf8_lossy(plaintext.subspan(pos + 2, len)), be64(plaintext.subspan(pos + 2 + len)));
    pos += len + 10;
  }
  return be64(plaintext);
}

// The key a first-layout (or plaintext-mode) file name stands for.
std::optional<std::string> key_of_hex_name(std::string_view name) {
  std::optional<Bytes> raw = hex_decode(name, HexCase::Either);
  if (!raw || !is_utf8(*raw)) return std::nullopt;
  return std::string(raw->begin(), raw->end());
}

}  // namespace

Bytes record_plaintext(std::uint64_t generation, std::string_view key, ByteView value) {
  wire::Writer w;
  w.buffer().reserve(10 + key.size() + value.size());
  w.put_u64(generation)
      .put_u16(static_cast<std::uint16_t>(key.size()))
      .put(as_bytes(key))
      .put(value);
  return std::move(w).finish();
}

std::optional<Record> parse_record(ByteView plaintext, bool with_generation) {
  wire::Reader r(plaintext);
  Record rec;
  if (with_generation) {
    auto g = r.u64();
    if (!g) return std::nullopt;
    rec.generation = *g;
  }
  auto len = r.u16();
  if (!len) return std::nullopt;
  auto key = r.bytes(*len);
  if (!key || !is_utf8(*key)) return std::nullopt;
  rec.key.assign(key->begin(), key->end());
  const ByteView value = r.rest();
  rec.value.assign(value.begin(), value.end());
  return rec;
}

Bytes seal_record(const crypto::AeadKey& key, std::uint64_t generation, std::string_view key_text,
                  ByteView value) {
  Bytes pt = record_plaintext(generation, key_text, value);
  Bytes out = seal_file(key, kRecordAd, pt);
  wipe(pt);
  return out;
}

std::optional<Record> open_record(const crypto::AeadKey& key, ByteView file) {
  std::optional<Record> rec;
  if (std::optional<Bytes> pt = open_file(key, kRecordAd, file); pt && pt->size() >= 10) {
    rec = parse_record(*pt, true);
    wipe(*pt);
  } else if (pt = open_file(key, kRecordAdV2, file); pt) {
    rec = parse_record(*pt, false);
    wipe(*pt);
  }
  return rec;
}

Bytes gens_plaintext(std::uint64_t generation,
                     const std::map<std::string, std::uint64_t, std::less<>>& map) {
  std::size_t total = 8;
  for (const auto& [k, g] : map) total += 10 + k.size();
  wire::Writer w;
  w.buffer().reserve(total);
  w.put_u64(generation);
  for (const auto& [k, g] : map) {
    w.put_u16(static_cast<std::uint16_t>(k.size())).put(as_bytes(k)).put_u64(g);
  }
  return std::move(w).finish();
}

std::optional<Gens> parse_gens(ByteView plaintext) {
  Gens gens;
  const auto generation = each_gen(plaintext, [&gens](std::string key, std::uint64_t g) {
    gens.map.insert_or_assign(std::move(key), g);
  });
  if (!generation) return std::nullopt;
  gens.generation = *generation;
  return gens;
}

Bytes intent_plaintext(const std::vector<Intent>& files) {
  wire::Writer w;
  w.put_u32(static_cast<std::uint32_t>(files.size()));
  for (const Intent& f : files) {
    w.put_u16(static_cast<std::uint16_t>(f.name.size()))
        .put(as_bytes(f.name))
        .put_u64(f.generation)
        .put_u8(f.deleted ? 1 : 0);
  }
  return std::move(w).finish();
}

std::optional<std::vector<Intent>> parse_intent(ByteView plaintext) {
  wire::Reader r(plaintext);
  auto n = r.u32();
  // Each entry takes at least 11 bytes: a count beyond that is no intent of ours.
  if (!n || *n > plaintext.size() / 11) return std::nullopt;
  std::vector<Intent> out;
  out.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto len = r.u16();
    if (!len) return std::nullopt;
    auto name = r.bytes(*len);
    auto gen = r.u64();
    auto del = r.u8();
    if (!name || !gen || !del || *del > 1) return std::nullopt;
    out.push_back(Intent{std::string(name->begin(), name->end()), *gen, *del == 1});
  }
  if (!r.rest().empty()) return std::nullopt;
  return out;
}

std::string counter_temp_path(std::string_view counter_path) {
  const std::size_t slash = counter_path.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = counter_path.rfind('.');
  std::string out;
  if (dot != std::string_view::npos && dot > base) {
    out = std::string(counter_path.substr(0, dot)) + ".tmp";
  } else {
    out = std::string(counter_path) + ".tmp";
  }
  if (out == counter_path) out += ".tmp";
  return out;
}

}  // namespace wxr::store

// ---- FileStore ----

namespace wxr {

using namespace store;

FileStore::FileStore(std::string dir, std::optional<std::string> counter_path,
                     std::shared_ptr<fileops::FileOps> ops)
    : dir_(std::move(dir)),
      counter_path_(std::move(counter_path)),
      ops_(ops ? std::move(ops) : fileops::posix()) {}

std::expected<std::unique_ptr<FileStore>, StoreError> FileStore::open_with_counter(
    std::string dir, const Secret<32>& store_key, std::optional<std::string> counter_path,
    std::shared_ptr<fileops::FileOps> ops) {
  std::unique_ptr<FileStore> s(new FileStore(std::move(dir), std::move(counter_path), ops));
  if (!s->ops_->make_dirs(s->dir_)) return std::unexpected(StoreError::Io);
  s->aead_.emplace(false, store_key);
  s->names_key_ = blake3::derive_key("wxr/v2/store-names", store_key.view());
  s->load_gens();
  s->finish_group();
  s->load_index();
  if (auto st = migrate(*s); !st && st.error() != StoreError::NotDurable) {
    return std::unexpected(st.error());
  }
  // A large store's listing and journal are read into memory that the table's
  // blocks, allocated after them, keep the allocator from returning by itself.
  if (s->keys_.size() >= kTrimAfterKeys) ::malloc_trim(0);
  return s;
}

std::expected<std::unique_ptr<FileStore>, StoreError> FileStore::open_plaintext_for_tests(
    std::string dir, std::shared_ptr<fileops::FileOps> ops) {
  std::unique_ptr<FileStore> s(new FileStore(std::move(dir), std::nullopt, ops));
  if (!s->ops_->make_dirs(s->dir_)) return std::unexpected(StoreError::Io);
  if (auto st = migrate(*s); !st) return std::unexpected(st.error());
  return s;
}

std::string FileStore::counter_path_for(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir) + ".ctr";
}

std::string FileStore::file_name(std::string_view key) const {
  if (!aead_) return hex_lower(as_bytes(key));
  const ByteArray<32> h = blake3::keyed_hash(names_key_, as_bytes(key));
  return "n" + hex_lower(ByteView(h).first(20));
}

std::string FileStore::path_of(std::string_view name) const {
  std::string p = dir_;
  p += '/';
  p += name;
  return p;
}

void FileStore::load_gens() {
  // A counter or generation file that is there but does not open proves nothing
  // about the store's age: treated like a rollback rather than like a fresh start.
  std::optional<std::uint64_t> counter;
  bool damaged = false;
  if (counter_path_) {
    if (auto file = ops_->read_file(*counter_path_)) {
      if (auto pt = open_file(*aead_, kCounterAd, *file); pt && pt->size() == 8) {
        counter = be64(*pt);
      } else {
        damaged = true;
      }
    }
  }
  std::optional<Bytes> pt;
  auto file = ops_->read_file(path_of(kGensName));
  if (file) {
    pt = open_file(*aead_, kGensAd, *file);
    damaged = damaged || !pt;
  }
  // A journal without its generation file extends nothing: removed by the first sync.
  log_on_disk_ = ops_->read_file(path_of(kGensLogName)).has_value();
  if (!pt) {
    rollback_ = damaged || (counter && *counter != 0);
    return;
  }
  // Whether a value file is there is settled by load_index.
  KeyTable::Builder table;
  const std::optional<std::uint64_t> generation =
      each_gen(*pt, [&table](const std::string& key, std::uint64_t g) {
        table.add(key, KeyState{g, false});
      });
  wipe(*pt);
  if (!generation) {
    rollback_ = true;
    return;
  }
  generation_ = *generation;
  keys_ = std::move(table).finish();
  load_gens_log(*file);
  rollback_ = damaged || (counter && *counter > generation_);
  synced_generation_ = generation_;
}

void FileStore::load_gens_log(ByteView gens_file) {
  gens_id_ = gens_file_id(gens_file);
  log_seq_ = 0;
  log_bytes_ = 0;
  log_ok_ = true;
  auto log = ops_->read_file(path_of(kGensLogName));
  if (!log) return;
  log_on_disk_ = true;
  const ByteView all(*log);
  std::size_t pos = 0;
  // Applied together at the end: one rebuild of the table, not one change each.
  std::vector<std::pair<std::string, KeyState>> changes;
  // Entries apply in order while they open, name this generation file and follow
  // each other; anything after the first that does not is a torn write or an older
  // journal, and a missing entry shows as a generation behind the counter.
  while (all.size() - pos >= 4) {
    const std::size_t len = *wire::Reader(all.subspan(pos)).u32();
    if (len > all.size() - pos - 4) break;
    std::optional<Bytes> pt = open_file(*aead_, kGensLogAd, all.subspan(pos + 4, len));
    if (!pt) break;
    wire::Reader r(*pt);
    auto id = r.bytes(16);
    auto seq = r.u64();
    auto gen = r.u64();
    bool fits = id && seq && gen && std::equal(id->begin(), id->end(), gens_id_->begin()) &&
                *seq == log_seq_;
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    while (fits && !r.at_end()) {
      auto klen = r.u16();
      if (!klen) break;
      auto key = r.bytes(*klen);
      if (!key) break;
      auto kgen = r.u64();
      if (!kgen || !is_utf8(*key)) break;
      entries.emplace_back(std::string(key->begin(), key->end()), *kgen);
    }
    fits = fits && r.at_end();
    wipe(*pt);
    if (!fits) break;
    for (auto& [key, g] : entries) changes.emplace_back(std::move(key), KeyState{g, false});
    generation_ = std::max(generation_, *gen);
    ++log_seq_;
    pos += 4 + len;
  }
  keys_.set_all(std::move(changes));
  log_bytes_ = pos;
  log_ok_ = pos == all.size();
}

void FileStore::finish_group() {
  std::vector<Intent> intent;
  bool found = false;
  for (const std::string_view name : kGroupNames) {
    auto file = ops_->read_file(path_of(name));
    if (!file) continue;
    found = true;
    std::optional<Bytes> pt = open_file(*aead_, kGroupAd, *file);
    if (auto entries = pt ? parse_intent(*pt) : std::nullopt) {
      intent.insert(intent.end(), entries->begin(), entries->end());
    }
  }
  if (!found) return;
  // Both files may name one file: the older generation first, the newer over it.
  std::stable_sort(intent.begin(), intent.end(),
                   [](const Intent& x, const Intent& y) { return x.generation < y.generation; });
  // The generation a file's record holds now, when it opens.
  auto generation_of = [&](const std::string& path) -> std::optional<std::uint64_t> {
    auto f = ops_->read_file(path);
    if (!f) return std::nullopt;
    std::optional<Record> rec = open_record(*aead_, *f);
    if (!rec) return std::nullopt;
    wipe(rec->value);
    return rec->generation;
  };
  bool changed = false;
  for (const Intent& f : intent) {
    if (f.name.size() != 41 || f.name[0] != 'n') continue;
    const std::string target = path_of(f.name);
    const std::optional<std::uint64_t> now = generation_of(target);
    if (f.deleted) {
      if (now && *now < f.generation) changed = ops_->unlink(target).has_value() || changed;
      continue;
    }
    const std::string temp = path_of(group_temp(f.name, f.generation));
    if (generation_of(temp) != f.generation || (now && *now > f.generation)) continue;
    changed = ops_->rename(temp, target).has_value() || changed;
  }
  if (changed) (void)ops_->sync_dir(dir_);
  for (const std::string_view name : kGroupNames) (void)ops_->unlink(path_of(name));
}

void FileStore::load_index() {
  auto entries = ops_->list_changed(dir_);
  if (!entries) return;
  // A value file unchanged since well before the generation file (or its journal)
  // was last written is as that sync left it: its key and generation are the
  // index's, so it is not read. Everything else is read and checked. The margin
  // covers coarse file-system timestamps; a journal that did not load whole, or no
  // generation file, settles nothing.
  std::optional<std::int64_t> settled_before;
  if (gens_id_ && log_ok_) {
    std::int64_t synced = std::numeric_limits<std::int64_t>::min();
    for (const fileops::DirEntry& e : *entries) {
      if (e.name == kGensName || e.name == kGensLogName) synced = std::max(synced, e.changed_ns);
    }
    if (synced != std::numeric_limits<std::int64_t>::min() && synced != fileops::kUnknownChange) {
      settled_before = synced - kSettleMarginNs;
    }
  }
  using Hash = ByteArray<20>;
  std::vector<std::pair<Hash, bool>> settled;  // (name, matched by a key)
  std::vector<std::string> check, first_layout;
  for (fileops::DirEntry& e : *entries) {
    // Temporaries left over: a group that was finished does not need them any more.
    if (e.name.size() > kTempSuffix.size() && e.name[0] == '.' && e.name.ends_with(kTempSuffix)) {
      (void)ops_->unlink(path_of(e.name));
      continue;
    }
    if (e.name.empty() || e.name[0] == '.') continue;
    if (e.name.size() != 41 || e.name[0] != 'n') {
      first_layout.push_back(std::move(e.name));
      continue;
    }
    Hash h{};
    const auto raw = hex_decode(std::string_view(e.name).substr(1), HexCase::Lower);
    if (settled_before && e.changed_ns < *settled_before && raw && raw->size() == h.size()) {
      std::copy(raw->begin(), raw->end(), h.begin());
      settled.emplace_back(h, false);
    } else {
      check.push_back(std::move(e.name));
    }
  }
  entries->clear();
  entries->shrink_to_fit();
  std::sort(settled.begin(), settled.end());
  if (!settled.empty()) {
    KeyTable::Builder table;
    keys_.visit("", [&](std::string_view key, const KeyState& st) {
      KeyState now{st.generation, false};
      if (st.generation != kDeleted) {
        const ByteArray<32> full = blake3::keyed_hash(names_key_, as_bytes(key));
        Hash h{};
        std::copy_n(full.begin(), h.size(), h.begin());
        auto it = std::lower_bound(settled.begin(), settled.end(), std::pair{h, false});
        if (it != settled.end() && it->first == h) {
          it->second = true;
          now.live = true;
        }
      }
      table.add(key, now);
    });
    keys_ = std::move(table).finish();
  }
  for (const auto& [h, matched] : settled) {
    if (!matched) check.push_back("n" + hex_lower(ByteView(h)));
  }
  for (const std::string& name : check) verify_at_open(name);
  // After every current record is known, so an old file never hides a newer value.
  for (const std::string& name : first_layout) migrate_first_layout(name);
}

void FileStore::verify_at_open(const std::string& name) {
  auto file = ops_->read_file(path_of(name));
  if (!file) return;
  std::optional<Record> rec = open_record(*aead_, *file);
  if (!rec) {
    note_damaged(name);
    return;
  }
  wipe(rec->value);
  const std::optional<KeyState> known = keys_.find(rec->key);
  // A removed key's marker refuses its old records, but not one written after the
  // last sync: no copy from before it can hold a generation that high.
  const bool rewritten = known && known->generation == kDeleted &&
                         rec->generation > synced_generation_;
  if (known && known->generation > rec->generation && !rewritten) return;
  // A record copied onto another key's name is not that key's value.
  if (file_name(rec->key) != name) return;
  generation_ = std::max(generation_, rec->generation);
  keys_.set(rec->key, KeyState{rec->generation, true});
  if (known && known->generation == rec->generation) return;
  // Written after the last sync (or never synced): the next sync writes the whole map.
  dirty_ = true;
  log_ok_ = false;
}

void FileStore::migrate_first_layout(const std::string& name) {
  std::optional<std::string> key = key_of_hex_name(name);
  if (!key) return;
  auto file = ops_->read_file(path_of(name));
  if (!file || file->size() < 8) return;
  const crypto::AeadKey& aead = *aead_;
  std::optional<Bytes> value = aead.open(be64(*file), as_bytes(*key), ByteView(*file).subspan(8));
  if (!value) return;
  const std::optional<KeyState> known = keys_.find(*key);
  const bool superseded = known && known->live;
  const bool moved = superseded || put(*key, *value).has_value();
  wipe(*value);
  if (moved) (void)ops_->unlink(path_of(name));
}

StoreStatus FileStore::write_atomic(const std::string& name, ByteView content, bool flush) {
  const std::string target = path_of(name);
  const std::string temp = path_of("." + name + ".tmp");
  if (!ops_->write_file(temp, content, flush) || !ops_->rename(temp, target)) {
    (void)ops_->unlink(temp);
    return std::unexpected(StoreError::Io);
  }
  if (flush && !ops_->sync_dir(dir_)) return std::unexpected(StoreError::NotDurable);
  return {};
}

std::optional<Bytes> FileStore::get(std::string_view key) const {
  if (!valid_key(key)) return std::nullopt;
  if (auto it = staged_.find(key); it != staged_.end()) {
    if (it->second.deleted) return std::nullopt;
    return it->second.value;
  }
  // The table holds every live key: asking for any other costs no file read.
  const std::optional<KeyState> known = aead_ ? keys_.find(key) : std::nullopt;
  if (aead_ && !(known && known->live)) return std::nullopt;
  const std::string name = file_name(key);
  auto file = ops_->read_file(path_of(name));
  if (!file) return std::nullopt;
  if (!aead_) return std::move(*file);
  std::optional<Record> rec = open_record(*aead_, *file);
  if (!rec) {
    note_damaged(name);
    return std::nullopt;
  }
  auto refuse = [&rec] {
    wipe(rec->value);
    return std::nullopt;
  };
  if (rec->key != key) return refuse();
  if (known->generation == kDeleted || rec->generation < known->generation) return refuse();
  return std::move(rec->value);
}

StoreStatus FileStore::put(std::string_view key, ByteView value) {
  if (!valid_key(key)) return std::unexpected(StoreError::BadKey);
  if (depth_ > 0 && aead_) return stage(key, value, false);
  set_aside_damaged(key);
  const std::uint64_t gen = generation_ + 1;
  Bytes content = aead_ ? seal_record(*aead_, gen, key, value) : Bytes(value.begin(), value.end());
  StoreStatus st = write_atomic(file_name(key), content, key.starts_with("mk/"));
  if (!aead_) wipe(content);
  if (!st && st.error() == StoreError::Io) return st;
  // The rename happened: only now does the new record become the one the map expects.
  if (aead_) {
    generation_ = gen;
    set_gen(key, gen, true);
  }
  return st;
}

StoreStatus FileStore::del(std::string_view key) {
  if (!valid_key(key)) return {};
  if (depth_ > 0 && aead_) return stage(key, {}, true);
  set_aside_damaged(key);
  StoreStatus st;
  auto removed = ops_->unlink(path_of(file_name(key)));
  if (!removed && removed.error() != fileops::FsError::NotFound) {
    st = std::unexpected(StoreError::Io);
  } else if (removed && key.starts_with("mk/") && !ops_->sync_dir(dir_)) {
    // A key record's removal is what shreds the log record: it must reach the disk.
    st = std::unexpected(StoreError::NotDurable);
  }
  if (aead_) set_gen(key, kDeleted, false);
  return st;
}

std::vector<std::string> FileStore::keys(std::string_view prefix) const {
  std::vector<std::string> out;
  if (aead_) {
    keys_.visit(prefix, [&](std::string_view key, const KeyState& state) {
      if (!state.live) return;
      const auto st = staged_.find(key);
      if (st == staged_.end() || !st->second.deleted) out.emplace_back(key);
    });
    bool added = false;
    for (auto it = staged_.lower_bound(prefix); it != staged_.end() && it->first.starts_with(prefix);
         ++it) {
      const std::optional<KeyState> known = it->second.deleted ? std::nullopt : keys_.find(it->first);
      if (!it->second.deleted && !(known && known->live)) {
        out.push_back(it->first);
        added = true;
      }
    }
    if (added) std::sort(out.begin(), out.end());
    return out;
  }
  auto names = ops_->list(dir_);
  if (!names) return out;
  for (const std::string& name : *names) {
    std::optional<std::string> key = key_of_hex_name(name);
    if (key && key->starts_with(prefix)) out.push_back(std::move(*key));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void FileStore::note_damaged(const std::string& name) const {
  if (live_damaged_.insert(name).second) damaged_.push_back(name);
}

void FileStore::set_aside_damaged(std::string_view key) {
  if (live_damaged_.empty()) return;
  const auto it = live_damaged_.find(file_name(key));
  if (it == live_damaged_.end()) return;
  const std::string name = *it;
  live_damaged_.erase(it);
  // Kept for recovery under a name nothing reads, instead of being replaced.
  (void)ops_->rename(path_of(name), path_of("." + name + std::string(kDamagedSuffix)));
}

std::string FileStore::group_temp(std::string_view name, std::uint64_t generation) {
  // The generation in the name keeps a later group from overwriting a temporary
  // that an unfinished group's intent still needs.
  return "." + std::string(name) + "." + std::to_string(generation) + std::string(kTempSuffix);
}

StoreStatus FileStore::stage(std::string_view key, ByteView value, bool deleted) {
  set_aside_damaged(key);
  const std::string name = file_name(key);
  const std::uint64_t gen = ++generation_;
  auto it = staged_.find(key);
  if (it != staged_.end() && !it->second.deleted) {
    (void)ops_->unlink(path_of(group_temp(name, it->second.generation)));
  }
  if (!deleted) {
    const std::string temp = path_of(group_temp(name, gen));
    const Bytes content = seal_record(*aead_, gen, key, value);
    if (!ops_->write_file(temp, content, false)) {
      (void)ops_->unlink(temp);
      // The group can no longer be whole: its commit writes nothing.
      group_failed_ = true;
      return std::unexpected(StoreError::Io);
    }
  }
  if (it == staged_.end()) it = staged_.emplace(std::string(key), Staged{}).first;
  wipe(it->second.value);
  it->second = Staged{name, gen, deleted, deleted ? Bytes{} : Bytes(value.begin(), value.end())};
  return {};
}

void FileStore::drop_staged() {
  for (auto& [key, st] : staged_) wipe(st.value);
  staged_.clear();
}

StoreStatus FileStore::commit_group() {
  if (depth_ == 0 || --depth_ > 0) return {};
  const bool failed_before = std::exchange(group_failed_, false);
  if (staged_.empty() && !failed_before) return {};
  std::vector<Intent> own;
  own.reserve(staged_.size());
  // Flushed as a lone put would be: when the group holds a key record.
  bool flush = false;
  for (const auto& [key, st] : staged_) {
    own.push_back({st.name, st.generation, st.deleted});
    flush = flush || key.starts_with("mk/");
  }
  // The intent also names the renames of the last flushed group, which reach the
  // disk only with this group's flush. One rename is atomic by itself: an
  // unflushed group of one with nothing before it needs no intent.
  std::vector<Intent> intent = unflushed_;
  intent.insert(intent.end(), own.begin(), own.end());
  const bool with_intent = flush || staged_.size() > 1 || !unflushed_.empty();
  const std::size_t slot = intent_slot_;
  const std::string intent_path = path_of(kGroupNames[slot]);
  auto temp_of = [&](const Staged& st) { return path_of(group_temp(st.name, st.generation)); };
  if (failed_before ||
      (with_intent &&
       !ops_->write_file(intent_path, seal_file(*aead_, kGroupAd, intent_plaintext(intent)),
                         false))) {
    // The other intent file still names what the last flush left unflushed.
    if (with_intent) (void)ops_->unlink(intent_path);
    for (const auto& [key, st] : staged_) {
      if (!st.deleted) (void)ops_->unlink(temp_of(st));
    }
    drop_staged();
    return std::unexpected(StoreError::Io);
  }
  // The records and the intent reach the disk before any rename can: a crash after
  // this point is finished at open, one before it leaves only temporaries. The
  // renames themselves are flushed by the next group's flush (or finished at open
  // from this intent), so a message costs one flush.
  const bool durable = !flush || ops_->sync_files(dir_).has_value();
  bool failed = false;
  for (const auto& [key, st] : staged_) {
    if (st.deleted) {
      auto removed = ops_->unlink(path_of(st.name));
      failed = failed || (!removed && removed.error() != fileops::FsError::NotFound);
    } else {
      failed = !ops_->rename(temp_of(st), path_of(st.name)) || failed;
    }
    set_gen(key, st.deleted ? kDeleted : st.generation, !st.deleted);
  }
  drop_staged();
  if (failed) {
    // Kept so the next open finishes the group; later intents name it too.
    unflushed_ = std::move(intent);
    intent_slot_ = 1 - slot;
    return std::unexpected(StoreError::Io);
  }
  if (flush && durable) {
    // What the other file named is on the disk now; this one names what is not.
    (void)ops_->unlink(path_of(kGroupNames[1 - slot]));
    unflushed_ = std::move(own);
    intent_slot_ = 1 - slot;
  } else if (with_intent) {
    // The other file, when it exists, still names everything unflushed.
    (void)ops_->unlink(intent_path);
  }
  if (!durable) return std::unexpected(StoreError::NotDurable);
  return {};
}

void FileStore::set_gen(std::string_view key, std::uint64_t gen, bool live) {
  keys_.set(key, KeyState{gen, live});
  if (!changed_.contains(key)) changed_.emplace(key);
  dirty_ = true;
}

StoreStatus FileStore::write_gens() {
  // As gens_plaintext writes it, from the table.
  std::size_t total = 8;
  keys_.visit("", [&total](std::string_view k, const KeyState&) { total += 10 + k.size(); });
  wire::Writer w;
  w.buffer().reserve(total);
  w.put_u64(generation_);
  keys_.visit("", [&w](std::string_view k, const KeyState& st) {
    w.put_u16(static_cast<std::uint16_t>(k.size())).put(as_bytes(k)).put_u64(st.generation);
  });
  Bytes pt = std::move(w).finish();
  Bytes sealed = seal_file(*aead_, kGensAd, pt);
  wipe(pt);
  const std::string temp = path_of(kGensTemp);
  if (!ops_->write_file(temp, sealed, false) || !ops_->rename(temp, path_of(kGensName))) {
    return std::unexpected(StoreError::Io);
  }
  changed_.clear();
  gens_id_ = gens_file_id(sealed);
  log_seq_ = 0;
  log_bytes_ = 0;
  // A journal left behind names the previous file and is ignored at open, but an
  // entry must not be added after it.
  log_ok_ = true;
  if (log_on_disk_) {
    auto removed = ops_->unlink(path_of(kGensLogName));
    log_ok_ = removed || removed.error() == fileops::FsError::NotFound;
    log_on_disk_ = !log_ok_;
  }
  return {};
}

StoreStatus FileStore::append_gens() {
  wire::Writer w;
  w.put(ByteView(*gens_id_)).put_u64(log_seq_).put_u64(generation_);
  for (const std::string& key : changed_) {
    const std::optional<KeyState> st = keys_.find(key);
    if (!st) continue;
    w.put_u16(static_cast<std::uint16_t>(key.size())).put(as_bytes(key)).put_u64(st->generation);
  }
  Bytes pt = std::move(w).finish();
  const Bytes sealed = seal_file(*aead_, kGensLogAd, pt);
  wipe(pt);
  wire::Writer frame;
  frame.buffer().reserve(4 + sealed.size());
  frame.put_u32(static_cast<std::uint32_t>(sealed.size())).put(sealed);
  const Bytes bytes = std::move(frame).finish();
  log_on_disk_ = true;
  if (!ops_->append_file(path_of(kGensLogName), bytes)) {
    // Part of the entry may be there: only a whole new file can follow it.
    log_ok_ = false;
    return std::unexpected(StoreError::Io);
  }
  changed_.clear();
  log_on_disk_ = true;
  ++log_seq_;
  log_bytes_ += bytes.size();
  return {};
}

StoreStatus FileStore::sync() {
  if (!aead_ || !dirty_) return {};
  const bool append =
      gens_id_ && log_ok_ &&
      log_bytes_ < std::max(kGensLogFloor, keys_.size() * kGensLogPerKey);
  if (StoreStatus st = append ? append_gens() : write_gens(); !st) return st;
  if (counter_path_) {
    Bytes counter(8);
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(generation_ >> (56 - 8 * i));
    const Bytes file = seal_file(*aead_, kCounterAd, counter);
    const std::string ctemp = counter_temp_path(*counter_path_);
    if (!ops_->write_file(ctemp, file, false) || !ops_->rename(ctemp, *counter_path_)) {
      return std::unexpected(StoreError::Io);
    }
  }
  dirty_ = false;
  return {};
}

}  // namespace wxr
