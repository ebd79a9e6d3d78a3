#pragma once
// Helpers shared by the onion tests: deterministic random sources and test nodes.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "keys/blake3.h"
#include "base/bytes.h"
#include "base/secret.h"
#include "overlay/onion_crypto.h"
#include "overlay/onion_rng.h"
#include "overlay/onion_sphinx.h"

namespace wxr::onion::testing {

// The BLAKE3 extendable output of a seed text, read front to back. The fixture
// script uses the same stream, so a fixture is reproducible byte for byte.
class XofRng final : public Rng {
 public:
  explicit XofRng(std::string_view seed) : hasher_() { hasher_.update(as_bytes(seed)); }
  void fill(std::span<std::uint8_t> out) override {
    hasher_.finalize_xof(out, pos_);
    pos_ += out.size();
  }
  std::uint64_t position() const { return pos_; }

 private:
  blake3::Hasher hasher_;
  std::uint64_t pos_ = 0;
};

// Passes through to another Rng and records the size of every fill.
class CountingRng final : public Rng {
 public:
  explicit CountingRng(Rng& inner) : inner_(inner) {}
  void fill(std::span<std::uint8_t> out) override {
    fills.push_back(out.size());
    inner_.fill(out);
  }
  std::vector<std::size_t> fills;

 private:
  Rng& inner_;
};

// Hands out scripted u64 values (little-endian through fill); zeros when empty.
class ScriptRng final : public Rng {
 public:
  explicit ScriptRng(std::vector<std::uint64_t> values) {
    for (auto v : values) {
      for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      b = bytes_.empty() ? 0 : bytes_.front();
      if (!bytes_.empty()) bytes_.pop_front();
    }
    ++fills;
  }
  std::size_t left() const { return bytes_.size() / 8; }
  std::size_t fills = 0;

 private:
  std::deque<std::uint8_t> bytes_;
};

// A mix node's identity for tests: secret, public key, node id.
struct TestNode {
  Secret<32> secret;
  ByteArray<32> public_key{};
  NodeId id{};

  static TestNode make(std::string_view name) {
    TestNode n;
    n.secret = blake3::derive_key("wexmor test onion secret", as_bytes(name));
    n.public_key = crypto::x25519_base(n.secret);
    const auto id = blake3::derive_key("wexmor test onion node", as_bytes(name));
    std::copy_n(id.data(), 32, n.id.begin());
    return n;
  }
  Hop hop(std::uint32_t delay_ms = 0) const { return Hop{id, public_key, delay_ms}; }
};

inline std::vector<TestNode> make_nodes(std::size_t n) {
  std::vector<TestNode> nodes;
  for (std::size_t i = 0; i < n; ++i) nodes.push_back(TestNode::make("node" + std::to_string(i)));
  return nodes;
}

inline std::vector<Hop> hops_of(const std::vector<TestNode>& nodes) {
  std::vector<Hop> hops;
  for (std::size_t i = 0; i < nodes.size(); ++i) hops.push_back(nodes[i].hop(10 * (i + 1)));
  return hops;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace wxr::onion::testing
