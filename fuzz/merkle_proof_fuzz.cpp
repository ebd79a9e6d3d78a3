// Proof checking with peer-chosen counts, indexes and proofs: never crashes, and a
// proof is accepted for a real tree exactly when it is that leaf's real proof.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "messaging/merkle.h"

namespace {

using wxr::files::Hash;

std::uint64_t take_u64(const std::uint8_t*& p, std::size_t& n) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::files;
  const std::uint64_t count = take_u64(data, size);
  const std::uint64_t index = take_u64(data, size);
  std::vector<Hash> proof(size / 32);
  for (std::size_t k = 0; k < proof.size(); ++k) std::memcpy(proof[k].data(), data + 32 * k, 32);

  // Any count, any index, any proof: a plain answer.
  (void)verify_proof(Hash{}, count, index, Hash{}, proof);

  // A real tree of up to 300 leaves.
  const std::uint64_t n = count % 300 + 1;
  std::vector<Hash> leaves;
  for (std::uint64_t i = 0; i < n; ++i) leaves.push_back(leaf_hash(i, {}));
  const Tree tree = Tree::from_leaves(leaves);
  const std::uint64_t i = index % (n + 1);
  const bool ok = verify_proof(tree.root(), n, i, i < n ? leaves[i] : Hash{}, proof);
  if (ok != (i < n && proof == tree.proof(i))) __builtin_trap();
  if (i < n && !verify_proof(tree.root(), n, i, leaves[i], tree.proof(i))) __builtin_trap();
  return 0;
}
