// The store against the disk and against SQLite: log puts per second next to the
// disk's raw fsync rate, sync() time against the generation map's size, backup
// throughput next to raw ChaCha20-Poly1305, passcode hashing, and one put/get/sync
// workload on FileStore, ShredStore and SQLite (WAL, synchronous=FULL).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keys/crypto.h"
#include "store/tests/temp_dir.h"
#include "messaging/backup.h"
#include "store/shred.h"
#include "store/store.h"

#ifdef WXR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using namespace wxr;

using BenchDir = wxr::testing::TempDir;

Secret<32> bench_key() { return Secret<32>(ByteArray<32>{9, 9, 9}); }

std::unique_ptr<FileStore> open_file_store(const BenchDir& d) {
  return std::move(*FileStore::open_with_counter(d.sub("data"), bench_key(), d.sub("data.ctr")));
}

std::string log_key(std::size_t i) {
  char id[40];
  std::snprintf(id, sizeof id, "%032zx", i % 64);
  char msg[64];
  std::snprintf(msg, sizeof msg, "%048zx", i);
  return "log/" + std::string(id) + "/" + msg;  // 85 bytes, as real log keys
}

const Bytes kValue(256, 0x5a);

// The disk's own rate: rewrite 256 bytes and fsync, nothing else.
void BM_RawFsync(benchmark::State& state) {
  BenchDir d;
  const int fd = ::open(d.sub("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (auto _ : state) {
    if (::pwrite(fd, kValue.data(), kValue.size(), 0) < 0 || ::fsync(fd) != 0) std::abort();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFsync)->UseRealTime();

// A shredded log put: three writes, two of them flushed with their directory.
void BM_LogPut(benchmark::State& state) {
  BenchDir d;
  ShredStore s(open_file_store(d));
  std::size_t i = 0;
  for (auto _ : state) (void)s.put(log_key(i++ % 256), kValue);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPut)->UseRealTime();

void BM_PlainPut(benchmark::State& state) {
  BenchDir d;
  auto s = open_file_store(d);
  std::size_t i = 0;
  for (auto _ : state) (void)s->put("contact/" + std::to_string(i++ % 256), kValue);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainPut)->UseRealTime();

void BM_LogGet(benchmark::State& state) {
  BenchDir d;
  ShredStore s(open_file_store(d));
  for (std::size_t i = 0; i < 256; ++i) (void)s.put(log_key(i), kValue);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.get(log_key(i++ % 256)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogGet)->UseRealTime();

// sync() rewrites the whole generation map: its cost against the map's size.
void BM_SyncMapSize(benchmark::State& state) {
  BenchDir d;
  const auto n = static_cast<std::size_t>(state.range(0));
  {
    std::map<std::string, std::uint64_t, std::less<>> map;
    for (std::size_t i = 0; i < n; ++i) map.emplace_hint(map.end(), log_key(i), i + 1);
    const Bytes pt = store::gens_plaintext(n + 1, map);
    const crypto::AeadKey aead(false, bench_key());
    Bytes file(8, 0);
    aead.seal_append(0, as_bytes("wxr/v3/gens"), pt, file);
    std::filesystem::create_directories(d.sub("data"));
    const int fd = ::open(d.sub("data/.gens").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
    ::close(fd);
  }
  auto s = open_file_store(d);
  if (s->map_size() < n) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    (void)s->put("contact/x", kValue);
    state.ResumeTiming();
    (void)s->sync();
  }
  state.counters["keys"] = static_cast<double>(n);
}
BENCHMARK(BM_SyncMapSize)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const BackupSecret& bench_secret() {
  static const BackupSecret s{BackupSecret::Kind::Recovery, Secret<32>(ByteArray<32>{4})};
  return s;
}

const Bytes& backup_content() {
  static const Bytes c(8 * backup::kSegmentLen, 0x42);
  return c;
}

void BM_BackupSeal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(backup::seal(backup_content(), bench_secret()));
  state.SetBytesProcessed(state.iterations() * backup_content().size());
}
BENCHMARK(BM_BackupSeal)->Unit(benchmark::kMillisecond);

void BM_BackupOpen(benchmark::State& state) {
  const Bytes blob = *backup::seal(backup_content(), bench_secret());
  for (auto _ : state) benchmark::DoNotOptimize(backup::open(blob, bench_secret()));
  state.SetBytesProcessed(state.iterations() * backup_content().size());
}
BENCHMARK(BM_BackupOpen)->Unit(benchmark::kMillisecond);

// The cipher alone over the same 1 MiB pieces.
void BM_RawChaChaSeal(benchmark::State& state) {
  const Secret<32> key(ByteArray<32>{5});
  const ByteArray<12> nonce{};
  const ByteView piece(backup_content().data(), backup::kSegmentLen);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::chacha_seal(key, nonce, {}, piece));
  state.SetBytesProcessed(state.iterations() * piece.size());
}
BENCHMARK(BM_RawChaChaSeal)->Unit(benchmark::kMillisecond);

void BM_RawChaChaOpen(benchmark::State& state) {
  const Secret<32> key(ByteArray<32>{5});
  const ByteArray<12> nonce{};
  const ByteView piece(backup_content().data(), backup::kSegmentLen);
  const Bytes sealed = crypto::chacha_seal(key, nonce, {}, piece);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::chacha_open(key, nonce, {}, sealed));
  state.SetBytesProcessed(state.iterations() * piece.size());
}
BENCHMARK(BM_RawChaChaOpen)->Unit(benchmark::kMillisecond);

void BM_PasscodeHash(benchmark::State& state) {
  const Bytes salt(16, 0x11);
  for (auto _ : state)
    benchmark::DoNotOptimize(backup::passcode_hash("correct horse battery", salt));
}
BENCHMARK(BM_PasscodeHash)->Unit(benchmark::kMillisecond);

// One workload for every store: 10 puts of 256 bytes, 10 gets, one sync.
template <class PutFn, class GetFn, class SyncFn>
void run_workload(benchmark::State& state, PutFn put, GetFn get, SyncFn sync) {
  std::size_t i = 0;
  for (auto _ : state) {
    for (int j = 0; j < 10; ++j) put(i + j);
    for (int j = 0; j < 10; ++j) get(i + j);
    sync();
    i += 10;
  }
  state.SetItemsProcessed(state.iterations() * 21);
}

void BM_Workload_FileStore(benchmark::State& state) {
  BenchDir d;
  auto s = open_file_store(d);
  run_workload(
      state, [&](std::size_t i) { (void)s->put("contact/" + std::to_string(i % 256), kValue); },
      [&](std::size_t i) {
        benchmark::DoNotOptimize(s->get("contact/" + std::to_string(i % 256)));
      },
      [&] { (void)s->sync(); });
}
BENCHMARK(BM_Workload_FileStore)->UseRealTime();

void BM_Workload_ShredStoreLog(benchmark::State& state) {
  BenchDir d;
  ShredStore s(open_file_store(d));
  run_workload(
      state, [&](std::size_t i) { (void)s.put(log_key(i % 256), kValue); },
      [&](std::size_t i) { benchmark::DoNotOptimize(s.get(log_key(i % 256))); },
      [&] { (void)s.sync(); });
}
BENCHMARK(BM_Workload_ShredStoreLog)->UseRealTime();

#ifdef WXR_HAVE_SQLITE
// SQLite as a user would configure it for durability: WAL with synchronous=FULL,
// one autocommitted statement per put; sync is a passive checkpoint.
void BM_Workload_SqliteWalFull(benchmark::State& state) {
  BenchDir d;
  sqlite3* db = nullptr;
  if (sqlite3_open(d.sub("kv.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)", -1, &put, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?1", -1, &get, nullptr);
  run_workload(
      state,
      [&](std::size_t i) {
        const std::string k = log_key(i % 256);
        sqlite3_bind_text(put, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(put, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
        if (sqlite3_step(put) != SQLITE_DONE) std::abort();
        sqlite3_reset(put);
      },
      [&](std::size_t i) {
        const std::string k = log_key(i % 256);
        sqlite3_bind_text(get, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(get) == SQLITE_ROW) {
          benchmark::DoNotOptimize(
              Bytes(static_cast<const std::uint8_t*>(sqlite3_column_blob(get, 0)),
                    static_cast<const std::uint8_t*>(sqlite3_column_blob(get, 0)) +
                        sqlite3_column_bytes(get, 0)));
        }
        sqlite3_reset(get);
      },
      [&] { sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); });
  sqlite3_finalize(put);
  sqlite3_finalize(get);
  sqlite3_close(db);
}
BENCHMARK(BM_Workload_SqliteWalFull)->UseRealTime();
#endif

}  // namespace
