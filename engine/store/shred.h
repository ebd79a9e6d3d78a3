#pragma once
// Crypto-shredding: every conversation-log record ("log/...") is sealed a second
// time under a key of its own, kept in a small key record ("mk/...") that the file
// store flushes to stable storage. Deleting the key record makes every remaining
// copy of the log record (old value files, copies of the directory) unreadable.
// All other keys pass through unchanged.
#include <memory>
#include <string>
#include <string_view>

#include "store/store.h"

namespace wxr {

namespace shred {

// A key that is shredded: at least 4 bytes, beginning with "log/".
[[nodiscard]] bool is_wrapped(std::string_view key);
// The key record of a wrapped key: "mk/" followed by the rest after "log/".
[[nodiscard]] std::string key_name(std::string_view key);

}  // namespace shred

// Wraps one store (a FileStore in the engine) and owns it. Not thread-safe.
//
// Shredded log record: "WSH1" then ChaCha20-Poly1305 of the value under a fresh
// 32-byte key, nonce zero, associated data "wexmor/shred/v1|" + the full key. A
// log value without "WSH1" predates shredding and is returned as stored.
class ShredStore final : public Store {
 public:
  explicit ShredStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  // Wrapped keys: nothing when the key record is gone or none of its keys opens
  // the record.
  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const override;
  // Wrapped keys: the key record first grows to hold the new key and the one that
  // opens the current record, then the record is replaced, then the key record
  // shrinks to the new key, so a crash between any two steps leaves a readable
  // value. An error from the first two steps leaves the previous value readable;
  // a failed shrink is not an error (the old key goes at the next put or del).
  StoreStatus put(std::string_view key, ByteView value) override;
  // Wrapped keys: the key record, then the record.
  StoreStatus del(std::string_view key) override;
  [[nodiscard]] std::vector<std::string> keys(std::string_view prefix) const override {
    return inner_->keys(prefix);
  }
  StoreStatus sync() override { return inner_->sync(); }
  [[nodiscard]] bool rollback_detected() const override { return inner_->rollback_detected(); }
  // Inside a group the key record and the log record land together, so a put
  // writes the fresh key and the record and nothing else.
  void begin_group() override {
    ++depth_;
    inner_->begin_group();
  }
  StoreStatus commit_group() override {
    if (depth_ > 0) --depth_;
    return inner_->commit_group();
  }
  [[nodiscard]] std::vector<std::string> damaged() const override { return inner_->damaged(); }

  [[nodiscard]] Store& inner() { return *inner_; }

 private:
  std::unique_ptr<Store> inner_;
  std::size_t depth_ = 0;
};

}  // namespace wxr
