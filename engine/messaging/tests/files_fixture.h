#pragma once
// In-memory chunk sources and sinks for the file-transfer tests, with switches that
// make single operations fail.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/wire.h"
#include "messaging/files.h"

namespace wxr::testing {

// The byte at offset j of the test files: j mod 251 (a period prime to the chunk
// size, so chunks differ).
inline Bytes pattern(std::uint64_t size) {
  Bytes b(size);
  for (std::uint64_t j = 0; j < size; ++j) b[j] = static_cast<std::uint8_t>(j % 251);
  return b;
}

inline files::Hash hash_from_hex(std::string_view hex) {
  files::Hash h{};
  for (std::size_t i = 0; i < h.size(); ++i) {
    h[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return h;
}

class MemSource final : public files::ChunkSource {
 public:
  explicit MemSource(Bytes data, std::optional<std::uint64_t> fail_at = std::nullopt)
      : data_(std::move(data)), fail_at_(fail_at) {}
  [[nodiscard]] std::uint64_t len() const override { return data_.size(); }
  [[nodiscard]] files::FileResult<Bytes> read_chunk(std::uint64_t i) override {
    ++reads;
    if (fail_at_ && *fail_at_ == i) return std::unexpected(files::FileError::Io);
    const std::uint64_t n = files::chunk_len(data_.size(), i);
    const auto* at = data_.data() + std::min<std::uint64_t>(i * files::kChunkSize, data_.size());
    return Bytes(at, at + n);
  }
  std::size_t reads = 0;

 private:
  Bytes data_;
  std::optional<std::uint64_t> fail_at_;
};

// Records every write; indexes in fail are refused.
class MemSink final : public files::ChunkSink {
 public:
  struct State {
    std::map<std::uint64_t, Bytes> chunks;
    std::size_t writes = 0;
    std::size_t flushes = 0;
    std::set<std::uint64_t> fail;
  };
  explicit MemSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  files::FileResult<void> write_chunk(std::uint64_t i, ByteView bytes) override {
    if (state_->fail.contains(i)) return std::unexpected(files::FileError::NoSpace);
    ++state_->writes;
    state_->chunks[i] = Bytes(bytes.begin(), bytes.end());
    return {};
  }
  files::FileResult<void> flush() override {
    ++state_->flushes;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

inline Bytes joined(const MemSink::State& s) {
  Bytes out;
  for (const auto& [i, c] : s.chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

inline files::Shared share_bytes(Bytes data, std::optional<files::FileKey> key = std::nullopt) {
  auto s = files::Shared::new_with(std::make_unique<MemSource>(std::move(data)), std::move(key));
  if (!s) std::abort();
  return std::move(*s);
}

inline files::FileKey test_key() {
  ByteArray<32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return files::FileKey(k);
}

}  // namespace wxr::testing
