// An offline host that knows no keys, dials nobody and drops every event: what
// the fuzz targets and benchmarks need around an offline state of their own.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "mesh/offline.h"

namespace wxr::mesh::testing {

class QuietHost : public OfflineHost {
 public:
  explicit QuietHost(runtime::Executor ex, bool protect = false)
      : ex_(std::move(ex)), protect_(protect) {}
  ClientKeys read_keys() override { return {}; }
  bool ip_protect() override { return protect_; }
  std::vector<ScopeEntry> event_room_scopes() override { return {}; }
  void dial_nearby(const ByteArray<32>&, const SocketAddr&) override {}
  [[nodiscard]] Id16 direct_conv(const ByteArray<32>&, const ByteArray<32>&) const override {
    return {};
  }
  void emit(const api::Json&) override {}
  [[nodiscard]] runtime::Executor executor() const override { return ex_; }
  [[nodiscard]] std::uint16_t engine_port() const override { return 1; }

 private:
  runtime::Executor ex_;
  bool protect_;
};

}  // namespace wxr::mesh::testing
