#pragma once
// Accounts spanning several devices: the root-signed device list, the own
// account with its time-locked proposals to link devices, and the verified view
// of a contact's devices.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "keys/pqsig.h"
#include "base/wire.h"

namespace wxr::account {

using DeviceId = ByteArray<32>;

// Values are the codes shown to the client.
enum class AccountError : std::uint8_t {
  BadSignature = 0,
  Stale = 1,
  RootMismatch = 2,
  Unrevoked = 3,
  TooManyDevices = 4,
  NotAllowed = 5,
};

// The list's magic, which is also the ML-DSA signing context.
inline constexpr std::string_view kDeviceListLabel = "wxr/v2/device-list";
inline constexpr std::size_t kMaxActive = 64;
inline constexpr std::size_t kMaxRevoked = 1024;
// A proposal is refused while more than this many devices are in effect.
inline constexpr std::size_t kMaxInEffectToPropose = 15;
// How long the other devices have to refuse a link.
inline constexpr std::uint64_t kLinkLockS = 86'400;

struct DeviceList {
  ByteArray<32> root_ed{};
  Bytes root_pq;  // 1,952 bytes
  std::uint64_t seq = 0;
  std::vector<DeviceId> active;
  std::vector<DeviceId> revoked;
  ByteArray<64> sig_ed{};
  Bytes sig_pq;  // 3,309 bytes

  // Derives the root's ML-DSA key from its seed (one key generation per call) and
  // signs the signing bytes with Ed25519 (no context) and ML-DSA (context
  // "wxr/v2/device-list"). The lists are taken as given.
  [[nodiscard]] static DeviceList make_signed(const crypto::Identity& root, std::uint64_t seq,
                                              std::vector<DeviceId> active,
                                              std::vector<DeviceId> revoked);
  // The same with the root's ML-DSA key already expanded (root_pq must be the one
  // derived from root's seed).
  [[nodiscard]] static DeviceList make_signed(const crypto::Identity& root,
                                              const crypto::RootPq& root_pq, std::uint64_t seq,
                                              std::vector<DeviceId> active,
                                              std::vector<DeviceId> revoked);

  // Magic, roots, seq, both counted id lists: everything before sig_ed.
  [[nodiscard]] Bytes signing_bytes() const;
  // The signing bytes, sig_ed, sig_pq.
  [[nodiscard]] Bytes encode() const;
  // Every defect is WireError::Invalid, short input included: wrong magic, more
  // than 64 active or 1,024 revoked ids, a field cut short, bytes after sig_pq.
  // The signatures are not checked.
  [[nodiscard]] static wire::Result<DeviceList> decode(ByteView bytes);

  // root_pq is 1,952 bytes and both signatures hold over the signing bytes; the
  // cheaper Ed25519 check runs first.
  [[nodiscard]] bool verify() const;
  // In active and not in revoked.
  [[nodiscard]] bool is_active(const DeviceId& device) const;
  [[nodiscard]] std::size_t in_effect_count() const;

  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};

// The signing bytes of a list with these fields (DeviceList::signing_bytes).
[[nodiscard]] Bytes device_list_signing_bytes(const ByteArray<32>& root_ed, ByteView root_pq,
                                              std::uint64_t seq,
                                              const std::vector<DeviceId>& active,
                                              const std::vector<DeviceId>& revoked);

// What a proposal asks for. The one kind links a new device.
struct Change {
  enum class Kind : std::uint8_t { AddDevice = 1 };
  Kind kind = Kind::AddDevice;
  DeviceId device{};

  [[nodiscard]] static Change add_device(const DeviceId& d) { return {Kind::AddDevice, d}; }
  friend bool operator==(const Change&, const Change&) = default;
};

using ProposalId = ByteArray<16>;

struct Pending {
  Change change;
  ProposalId id{};
  DeviceId proposer{};
  std::uint64_t created = 0;     // seconds
  std::uint64_t unlock = 0;      // applied from this time on; 0 approves at the next tick
  std::optional<DeviceId> veto;  // set when a device refuses the proposal

  friend bool operator==(const Pending&, const Pending&) = default;
};

// The first 16 bytes of BLAKE3 derive_key("wxr/v1/pending-id") over the change's
// kind byte and device id, the proposer and BE64(now).
[[nodiscard]] ProposalId proposal_id(const Change& change, const DeviceId& proposer,
                                     std::uint64_t now);

// One applied proposal and the re-signed list it produced.
struct Outcome {
  enum class Kind : std::uint8_t { Approved };
  Kind kind = Kind::Approved;
  Change change;
  DeviceList list;
};

// The own account. Every change re-signs the list with seq + 1 under the root.
// Re-signing drops from active any id that is also revoked (it stays revoked, so
// contacts see no difference), which keeps active at most 64 ids and the list
// readable by every decoder. On error nothing changes.
class Account {
 public:
  // seq 1, active = [first], nothing revoked, no proposals. Takes the root by
  // value: a caller that moves its Identity in is left with a wiped seed.
  [[nodiscard]] static Account create(crypto::Identity root, const DeviceId& first);
  // Re-signs the stored list under root with seq + 1 and this device appended to
  // active if absent. The stored list's root is not compared with root.
  // Revocation is permanent: NotAllowed when this device is revoked in the stored
  // list (the caller makes a new device identity); TooManyDevices when active
  // would exceed 64.
  [[nodiscard]] static std::expected<Account, AccountError> resume(crypto::Identity root,
                                                                   const DeviceList& stored,
                                                                   const DeviceId& me);

  // Appends the device if absent and re-signs; a copy of the new list.
  // TooManyDevices when active would exceed 64.
  [[nodiscard]] std::expected<DeviceList, AccountError> add_device(const DeviceId& device);
  // NotAllowed unless actor is in effect, target differs from actor and target is
  // in active; TooManyDevices once 1,024 ids are revoked. Revokes the target,
  // drops the proposals it made and re-signs; a copy of the new list.
  [[nodiscard]] std::expected<DeviceList, AccountError> revoke(const DeviceId& actor,
                                                               const DeviceId& target);
  // NotAllowed when proposer is not in effect; TooManyDevices when more than 15
  // devices are in effect, or when active ids and queued proposals together
  // would pass 64. Queues a proposal unlocking at now + 86,400 and returns a copy
  // of it. Duplicates are not refused.
  [[nodiscard]] std::expected<Pending, AccountError> propose(std::uint64_t now,
                                                             const DeviceId& proposer,
                                                             const Change& change);
  // Handles, in proposal order, every proposal that is vetoed or whose unlock
  // time has come: vetoed ones and those whose proposer is no longer in effect
  // (or that would take active past 64) are dropped; the others are applied, each
  // with its own re-signing. One Outcome per applied proposal.
  [[nodiscard]] std::vector<Outcome> tick(std::uint64_t now);
  // Takes a newer list of this account signed elsewhere (by another holder of the
  // same root), so the next re-signing starts from it. RootMismatch when either
  // root key differs from the held list's, BadSignature unless it verifies, Stale
  // unless its seq is above the held one. Proposals stay queued.
  [[nodiscard]] std::expected<void, AccountError> adopt(const DeviceList& list);

  [[nodiscard]] const DeviceList& list() const { return list_; }
  [[nodiscard]] const ByteArray<32>& root_public() const { return root_.public_key(); }
  // The caller approves (unlock = 0) or refuses (veto) through this.
  [[nodiscard]] std::vector<Pending>& proposals() { return proposals_; }
  [[nodiscard]] const std::vector<Pending>& proposals() const { return proposals_; }

 private:
  Account(crypto::Identity root, crypto::RootPq root_pq, DeviceList list)
      : root_(std::move(root)), root_pq_(std::move(root_pq)), list_(std::move(list)) {}
  // The list re-signed with seq + 1 and the given ids; revoked ids leave active.
  [[nodiscard]] std::expected<DeviceList, AccountError> resigned(
      std::vector<DeviceId> active, std::vector<DeviceId> revoked) const;

  crypto::Identity root_;
  // The root's ML-DSA key, expanded once (heap, wiped when the account is dropped):
  // every re-signing reuses it.
  crypto::RootPq root_pq_;
  DeviceList list_;
  std::vector<Pending> proposals_;
};

struct ViewEvent {
  enum class Kind : std::uint8_t { Added, Revoked };
  Kind kind;
  DeviceId device;
  friend bool operator==(const ViewEvent&, const ViewEvent&) = default;
};

// A contact's verified device list, pinned to the root Ed25519 key it was first
// accepted with.
class ContactView {
 public:
  // BadSignature unless the list verifies.
  [[nodiscard]] static std::expected<ContactView, AccountError> create(DeviceList list);

  // Checks, in order: RootMismatch (root_ed against the pinned key, root_pq
  // against the held list), BadSignature, Stale (seq not greater), Unrevoked (an
  // id revoked before is missing). Then the new list replaces the held one and
  // the events come back: Added for each new active id, in list order, not held
  // as active before and not revoked now; then Revoked for each newly revoked id.
  // On error the view is unchanged.
  [[nodiscard]] std::expected<std::vector<ViewEvent>, AccountError> apply_list(
      const DeviceList& list);

  [[nodiscard]] const DeviceList& list() const { return list_; }
  [[nodiscard]] const ByteArray<32>& pinned_root() const { return pinned_; }

 private:
  explicit ContactView(DeviceList list) : pinned_(list.root_ed), list_(std::move(list)) {}
  ByteArray<32> pinned_;
  DeviceList list_;
};

}  // namespace wxr::account

namespace wxr::auth {
// The list when both root signatures verify, otherwise nothing: every list
// received from a contact or an own device passes through here.
[[nodiscard]] std::optional<account::DeviceList> verify_list(account::DeviceList list);
}  // namespace wxr::auth
