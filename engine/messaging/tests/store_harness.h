#pragma once
// A store for tests that must hold over a restart: in memory, or the engine's
// shredding store over a sealed file store that `reopen` closes and opens again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/shred.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace wxr::testing {

enum class StoreKind { Mem, File };

inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Mem ? "Mem" : "File";
}

class StoreHarness {
 public:
  explicit StoreHarness(StoreKind kind) : kind_(kind) { reopen(); }

  Store& store() { return *store_; }
  // A MemStore stays as it is; a file store is closed and opened from disk.
  void reopen() {
    if (kind_ == StoreKind::Mem) {
      if (!store_) store_ = std::make_unique<MemStore>();
      return;
    }
    store_.reset();
    ByteArray<32> k;
    k.fill(0x5c);
    auto fs = FileStore::open_with_counter(tmp_.sub("data"), Secret<32>(k), tmp_.sub("data.ctr"));
    if (!fs) {
      ADD_FAILURE() << "file store did not open";
      store_ = std::make_unique<MemStore>();
      return;
    }
    store_ = std::make_unique<ShredStore>(std::move(*fs));
  }

 private:
  StoreKind kind_;
  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

}  // namespace wxr::testing
