#pragma once
// The group tree: array-tree arithmetic over a power-of-two number of leaf slots,
// the public tree (node keys and member slots), its hash and its encoding.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "keys/mls_wire.h"
#include "base/wire.h"

namespace wxr::mls {

inline constexpr std::uint32_t kMaxWidth = 1'048'576;

// Node indices: leaf i is node 2i, a node's level is its count of trailing one
// bits, and the root of a tree of width w is node w - 1. Callers keep indices
// inside the tree; nothing here checks them.
namespace tree {

[[nodiscard]] std::uint32_t level(std::uint32_t x);
[[nodiscard]] std::uint32_t parent(std::uint32_t x);
[[nodiscard]] std::uint32_t left(std::uint32_t x);   // x must not be a leaf
[[nodiscard]] std::uint32_t right(std::uint32_t x);  // x must not be a leaf
[[nodiscard]] std::uint32_t root(std::uint32_t width);
[[nodiscard]] std::uint32_t node_count(std::uint32_t width);  // 2w - 1
[[nodiscard]] bool is_power_of_two(std::uint64_t width);
// Whether node y lies in the subtree of node x (x itself included).
[[nodiscard]] bool in_subtree(std::uint32_t x, std::uint32_t y);
// From the parent of the leaf up to and including the root; empty for width 1.
[[nodiscard]] std::vector<std::uint32_t> direct_path(std::uint32_t leaf, std::uint32_t width);
// The child of path node x that is not child c.
[[nodiscard]] std::uint32_t other_child(std::uint32_t x, std::uint32_t c);

}  // namespace tree

// The public side of a group: 2w - 1 optional node keys and w optional member
// identity keys.
struct PublicTree {
  std::vector<std::optional<NodePub>> nodes;
  std::vector<std::optional<ByteArray<32>>> members;

  [[nodiscard]] std::uint32_t width() const { return static_cast<std::uint32_t>(members.size()); }
  // x itself when it holds a key, nothing for an empty leaf, otherwise the
  // resolution of its left child followed by that of its right child.
  [[nodiscard]] std::vector<std::uint32_t> resolution(std::uint32_t x) const;
  // Doubles the width: empty nodes up to 4w - 1 and empty slots up to 2w.
  void grow();

  // BLAKE3 key derivation over the width, every node and every slot.
  [[nodiscard]] ByteArray<32> hash(std::uint8_t suite) const;
  // Every node as 0x00 or 0x01 and its key, then every slot as 0x00 or 0x01 and
  // the identity key.
  void encode(Bytes& out, std::uint8_t suite) const;
  // Reads exactly 2w - 1 nodes and w slots, growing only as the input lasts.
  // A tag other than 0 or 1, or too few bytes: Malformed.
  [[nodiscard]] static Result<PublicTree> decode(wire::Reader& r, std::uint32_t width,
                                                 std::uint8_t suite);

  friend bool operator==(const PublicTree&, const PublicTree&) = default;
};

}  // namespace wxr::mls
