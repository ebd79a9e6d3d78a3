#pragma once
// A group's policy: its admins and the flags that restrict who may send what, in
// the form it is stored and sent, with the pure checks on bodies and commits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "keys/mls.h"
#include "keys/mls_wire.h"

namespace wxr {

struct GroupPolicy {
  static constexpr std::size_t kMaxAdmins = 64;
  static constexpr std::size_t kHeaderLen = 16;
  // A zero byte and "gpol1": the start of every policy, also as a group message body.
  static constexpr std::array<std::uint8_t, 6> kMagic = {0x00, 0x67, 0x70, 0x6F, 0x6C, 0x31};

  std::vector<ByteArray<32>> admins;  // at most 64 travel
  std::uint64_t version = 0;          // 0: no stored policy
  bool send_admins = false;           // only admins send
  bool info_admins = false;           // for the front-end; not evaluated here
  bool ann_admins = false;            // others may only send feed interactions

  // Magic, version, flags, n, then the first n = min(64, admins) keys.
  [[nodiscard]] Bytes encode() const;
  // Nothing for fewer than 16 bytes, another magic, a flags byte of 8 or more, n
  // above 64, or a length other than 16 + 32n.
  [[nodiscard]] static std::optional<GroupPolicy> decode(ByteView bytes);

  friend bool operator==(const GroupPolicy&, const GroupPolicy&) = default;
};

namespace gpolicy {

// The member key at leaf, when the leaf is occupied.
[[nodiscard]] std::optional<ByteArray<32>> member_at(const mls::Group& state, std::uint32_t leaf);
// Whether body starts with the policy magic.
[[nodiscard]] bool is_policy_body(ByteView body);
// A comment, reaction, comment deletion or seen mark: the kind marker and the
// operation key exactly once each, and the first operation marker (in that order)
// that occurs exactly once. Matches are counted at every byte, overlapping ones
// too. Bodies of 9 bytes or fewer never are.
[[nodiscard]] bool feed_interaction(ByteView body);
// Whether a commit may be processed on state: the creator may do anything; anyone
// may commit without removals or re-add a removed member with that member's new
// KeyPackage; other removals need a committer in admins and a removed member that
// holds a leaf, is not the creator and is not in admins. Only the listed keys count
// as admins here (no other devices of their accounts).
[[nodiscard]] bool commit_allowed(const mls::Group& state, const mls::Commit& commit,
                                  const std::vector<ByteArray<32>>& admins);

}  // namespace gpolicy
}  // namespace wxr
