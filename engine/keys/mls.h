#pragma once
// One member's state of one group: the public tree, the private keys it holds in
// it and the secrets of the current epoch. Pure and sans-I/O; the caller stores
// groups, feeds them commits, welcomes and messages, and sends what they produce.
// Not thread-safe; a group belongs to one owner.
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "keys/mls_tree.h"
#include "keys/mls_wire.h"
#include "base/secret.h"

namespace wxr::mls {

// A tree node's private key: X25519 secret and, in hybrid groups, an ML-KEM seed.
struct NodeSecret {
  Secret<32> x25519;
  std::optional<Secret<64>> kem_seed;

  [[nodiscard]] NodeSecret clone() const;
  [[nodiscard]] NodePub public_key() const;
};

struct CommitResult {
  Commit commit;
  std::vector<Welcome> welcomes;  // one per add, in the order of the adds
};

class Group {
 public:
  // A group of one member (width 1, leaf 0, epoch 0) with fresh random secrets.
  // suite is 1 (classic) or 2 (hybrid); anything else is taken as hybrid.
  [[nodiscard]] static Group create_with_suite(const ByteArray<16>& group_id,
                                               const crypto::Identity& identity,
                                               std::uint8_t suite);

  // Adds, removes, replaces the own leaf and path keys and moves to the next epoch.
  // Refuses a remove of the own leaf with Malformed before changing anything; any
  // other failure may leave the group half-changed, so commit on a clone().
  [[nodiscard]] Result<CommitResult> commit(const std::vector<KeyPackage>& adds,
                                            const std::vector<std::uint32_t>& removes);
  // Applies another member's commit; on failure the group is unchanged.
  [[nodiscard]] Result<void> process(const Commit& commit);
  // The joiner's group from a welcome sealed to the package of secret. The caller
  // keeps secret until the join succeeds (a failed join leaves it usable).
  [[nodiscard]] static Result<Group> join(const Welcome& welcome, const KeyPackageSecret& secret);

  // Refuses with MissingKey once the generation counter would wrap.
  [[nodiscard]] Result<AppMessage> encrypt(ByteView plaintext);
  // Changes nothing: the same message opens again (replays are the caller's).
  [[nodiscard]] Result<Bytes> decrypt(const AppMessage& message) const;

  // Format 2; the bytes hold every secret of the group.
  [[nodiscard]] SecretBytes save() const;
  // Formats 1 and 2; any defect is Malformed.
  [[nodiscard]] static Result<Group> load(ByteView bytes);

  [[nodiscard]] Group clone() const;

  [[nodiscard]] std::optional<std::uint32_t> leaf_of(const ByteArray<32>& identity_key) const;
  [[nodiscard]] std::vector<std::pair<std::uint32_t, ByteArray<32>>> member_keys() const;
  // HKDF with salt "wxr/v1/mls-exporter", the epoch secret and label as info.
  [[nodiscard]] Secret<32> exporter(std::string_view label) const;

  [[nodiscard]] const ByteArray<16>& group_id() const { return group_id_; }
  [[nodiscard]] std::uint64_t epoch() const { return epoch_; }
  [[nodiscard]] std::uint32_t own_leaf() const { return own_leaf_; }
  [[nodiscard]] std::uint32_t width() const { return tree_.width(); }
  [[nodiscard]] std::uint8_t suite() const { return suite_; }
  [[nodiscard]] const Secret<32>& epoch_secret() const { return epoch_secret_; }
  [[nodiscard]] const PublicTree& public_tree() const { return tree_; }
  [[nodiscard]] const std::map<std::uint32_t, NodeSecret>& secrets() const { return secrets_; }
  [[nodiscard]] std::uint32_t generation() const { return generation_; }
  // Raises the send generation to g when g is higher; never lowers it, so a send
  // position stored after encryption outlives an older saved state.
  void raise_generation(std::uint32_t g);

 private:
  explicit Group(crypto::Identity identity) : identity_(std::move(identity)) {}

  [[nodiscard]] Result<std::vector<std::uint32_t>> apply_proposals(
      const std::vector<KeyPackage>& adds, const std::vector<std::uint32_t>& removes);
  void blank_path(std::uint32_t leaf);
  void set_epoch_secret(Secret<32> epoch_secret);
  [[nodiscard]] Secret<32> next_epoch_secret(const Secret<32>& commit_secret) const;
  [[nodiscard]] Bytes group_context(std::uint64_t epoch) const;
  [[nodiscard]] Result<Secret<32>> open_path_secret(const Commit& commit,
                                                    const std::vector<std::uint32_t>& path,
                                                    std::size_t& position) const;
  [[nodiscard]] Result<CommitResult> seal_commit(Commit commit,
                                                 const std::vector<std::uint32_t>& path,
                                                 const std::vector<Secret<32>>& path_secrets,
                                                 const std::vector<std::uint32_t>& slots);

  PublicTree tree_;
  std::map<std::uint32_t, NodeSecret> secrets_;
  ByteArray<16> group_id_{};
  std::uint64_t epoch_ = 0;
  std::uint32_t own_leaf_ = 0;
  Secret<32> epoch_secret_;
  Secret<32> init_secret_;
  Secret<32> app_secret_;
  crypto::Identity identity_;
  std::uint32_t generation_ = 0;
  std::uint8_t suite_ = kSuiteHybrid;

  friend struct GroupTesting;
};

// Sealing a value to a tree node's public key, and opening it with the node's
// secret. Exposed for tests and the benchmark.
[[nodiscard]] std::optional<Bytes> seal_to_node(const NodePub& node, ByteView ad,
                                                ByteView plaintext);
// with_kem: decapsulate with the node's ML-KEM seed (hybrid groups only).
[[nodiscard]] std::optional<SecretBytes> open_from_node(const NodeSecret& node, bool with_kem,
                                                        ByteView ad, ByteView sealed);

}  // namespace wxr::mls
