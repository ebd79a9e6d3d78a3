#pragma once
// Chunking of shared files and the BLAKE3 Merkle tree over their chunks: leaf and
// node hashes, the tree with its proofs, and proof checking.
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace wxr::files {

using Hash = ByteArray<32>;

inline constexpr std::uint64_t kChunkSize = 65536;
// Largest file a manifest may describe: 64 GiB, 2^20 chunks.
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 36;

// max(1, ceil(size / kChunkSize)): an empty file still has one (empty) chunk.
[[nodiscard]] std::uint64_t chunk_count(std::uint64_t size);
// Length of chunk i of a file of size bytes; 0 for an index past the end.
[[nodiscard]] std::uint64_t chunk_len(std::uint64_t size, std::uint64_t index);

// BLAKE3("wxr/v1/leaf" || BE64(index) || bytes), bytes as they travel.
[[nodiscard]] Hash leaf_hash(std::uint64_t index, ByteView bytes);
// BLAKE3("wxr/v1/node" || left || right).
[[nodiscard]] Hash tree_node_hash(const Hash& left, const Hash& right);

// The whole tree: levels[0] holds the leaves in chunk order, the last level the
// root alone. A level of odd length carries its last hash up unchanged.
struct Tree {
  std::vector<std::vector<Hash>> levels;

  [[nodiscard]] static Tree from_leaves(std::vector<Hash> leaves);
  // The root; 32 zero bytes for a tree built from no leaves.
  [[nodiscard]] Hash root() const;
  [[nodiscard]] const std::vector<Hash>& leaves() const { return levels.front(); }
  // The sibling hashes from the leaf upwards, skipping levels where the node has no
  // sibling. Empty for an index past the last leaf.
  [[nodiscard]] std::vector<Hash> proof(std::uint64_t index) const;
};

// Whether proof ties leaf (of chunk index, in a file of count chunks) to root.
// False for index >= count and for a proof that is short, long or wrong. Cost is
// bounded by the tree's height whatever the proof's length.
[[nodiscard]] bool verify_proof(const Hash& root, std::uint64_t count, std::uint64_t index,
                                const Hash& leaf, std::span<const Hash> proof);

// The root over leaves without keeping the tree (for checking a peer's leaf list).
[[nodiscard]] Hash root_of(std::span<const Hash> leaves);

}  // namespace wxr::files
