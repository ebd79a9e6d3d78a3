#pragma once
// Groups at the client: the group states with their names, earlier states, last
// commits, KeyPackage secrets, asks, re-adds and held messages, and every operation
// that changes them. Only this class changes the group tables; others read them
// through tables().
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "client/client_gpolicy.h"
#include "client/context.h"
#include "keys/mls.h"
#include "keys/mls_wire.h"
#include "messaging/envelope.h"
#include "messaging/log.h"

namespace wxr::client {

// An own commit's adds and removes, kept to commit them again after a lost race.
struct GroupProposal {
  std::vector<mls::KeyPackage> adds;
  std::vector<ByteArray<32>> removes;
};

struct LastCommit {
  std::uint64_t epoch = 0;
  std::uint32_t leaf = 0;
  bool pending = false;
  GroupProposal proposal;  // meaningful while pending
};

// A group whose state fell behind: when it was noticed, when this device last
// asked to be re-added (0: not yet), and whom it asks.
struct GroupResync {
  std::uint64_t first = 0;
  std::uint64_t last_request = 0;
  ByteArray<32> peer{};
};

struct RecommitItem {
  ByteArray<16> group{};
  GroupProposal proposal;
};

// An application message's place in its epoch: (epoch, sender leaf, generation).
using GroupMsgPos = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;

class Groups {
 public:
  using Id16 = ByteArray<16>;
  using Id32 = ByteArray<32>;

  struct Tables {
    std::map<Id16, mls::Group> groups;
    std::map<Id16, std::string> group_names;
    std::map<Id16, std::vector<mls::Group>> base_groups;
    std::map<Id16, LastCommit> last_commit;
    std::map<Id16, mls::KeyPackageSecret> key_package_secrets;
    std::map<std::pair<Id16, Id32>, std::uint64_t> group_asks;  // → deadline (µs)
    std::map<Id16, GroupResync> group_resyncs;
    std::deque<std::pair<Id32, Bytes>> held_group_messages;  // (peer, gossip message)
    std::vector<RecommitItem> recommit_queue;
    std::map<Id16, std::string> pending_group_invites;  // group → name, while answering
    // Application messages taken per group, so a copy under another message id or in
    // another encoding is not taken twice; cleared past a bound.
    std::map<Id16, std::set<GroupMsgPos>> group_seen;
  };

  // Loads the stored groups, their earlier states, last commits, names and
  // KeyPackage secrets; malformed records are skipped. Sets each group log's members.
  void load();

  // ---- Creating and joining ----

  // A new hybrid group of this device alone; its name is kept as its longest
  // prefix of at most 80 characters that fits a group envelope. Offers it to the
  // own devices. The new group id.
  Id16 create_group(std::string_view name);
  // A GroupInvite from sender: answered with a fresh KeyPackage when sender is an
  // own device or was expected to invite (the expectation is used up).
  void on_group_invite(std::uint64_t now, const Id32& sender, const envelope::GroupInvite& invite);
  // Joins from a Welcome sealed to this device's KeyPackage for the group; only
  // for a group not held, or held while a re-add is pending (the join replaces it).
  void join_from_welcome(std::uint64_t now, const Id16& group, std::string_view name,
                         ByteView welcome);
  // A KeyPackage from sender, who was asked (and the ask has not lapsed) or holds a
  // leaf (its old leaf is replaced): commits the add.
  void add_from_key_package(std::uint64_t now, const Id32& sender, const Id16& group,
                            ByteView key_package);
  // Records a KeyPackage request to peer, valid 600 s; past 4,095 asks the lapsed
  // ones go first.
  void note_group_ask(std::uint64_t now, const Id16& group, const Id32& peer);
  void offer_group_to_own_devices(std::uint64_t now, const Id16& group);

  // ---- Own commits ----

  // Commits adds and removes (keys without a leaf are skipped), sends Welcomes to
  // the added, the commit to the members and the removed contacts. False, changing
  // nothing, when the group is absent or the commit fails.
  bool own_commit(std::uint64_t now, const Id16& group, std::vector<mls::KeyPackage> adds,
                  std::vector<Id32> removes);
  // A commit with nothing to add or remove: a fresh own path and the next epoch.
  bool update_group_path(std::uint64_t now, const Id16& group);
  // Removes the member and every other device of the member's account. Never the
  // own device; without being the creator only an admin removes, and never the
  // creator or another admin.
  bool remove_group_member(std::uint64_t now, const Id16& group, const Id32& member);
  // Leaves the group: the state and its records go, "gleft/" stays; the name, log,
  // KeyPackage, policy, init and removal records stay too. Absent: nothing.
  void drop_group(const Id16& group);
  // drop_group, and the id recorded as left even when the group is not held, so
  // that a group left on one screen is listed as left whatever this device knew.
  void leave_group(const Id16& group);
  // "glast/" when a last commit is known; "group/" and the log's members when held.
  void save_group(const Id16& group);

  // ---- Questions ----

  [[nodiscard]] bool holds(const Id16& group) const { return t_.groups.contains(group); }
  // The group is held or this device is answering its invitation.
  [[nodiscard]] bool held_or_joining(const Id16& group) const {
    return holds(group) || t_.pending_group_invites.contains(group);
  }
  // The key holds a leaf of the held group.
  [[nodiscard]] bool has_leaf(const Id16& group, const Id32& key) const;
  [[nodiscard]] std::optional<std::string> group_name(const Id16& group) const;
  // Member keys in leaf order; empty when the group is absent.
  [[nodiscard]] std::vector<Id32> group_members(const Id16& group) const;
  // The group's exporter secret under context, with its epoch.
  [[nodiscard]] std::optional<std::pair<Secret<32>, std::uint64_t>> group_exporter(
      const Id16& group, ByteView context) const;
  // The exporter under "wxr/v1/offline", with its epoch.
  [[nodiscard]] std::optional<std::pair<Secret<32>, std::uint64_t>> group_offline_secret(
      const Id16& group) const;
  // Groups left (sorted by id) and not joined again since.
  [[nodiscard]] std::vector<Id16> left_group_ids() const;
  // The removal records: a removed member is re-added only by a fresh invitation.
  void mark_removed(const Id16& group, const Id32& member);
  [[nodiscard]] bool was_removed(const Id16& group, const Id32& member) const;
  void clear_group_removed(const Id16& group, const Id32& member);

  // ---- Recovering from lost and concurrent commits ----

  // Keeps the state before an applied commit: at most the 3 newest, "gbase/" the newest.
  void keep_base_group(const Id16& group, mls::Group state);
  // Records the leaf keys of KeyPackages used to add members ("ginit/", at most
  // 131,072 bytes, the newest kept, none twice).
  void note_group_inits(const Id16& group, const std::vector<mls::KeyPackage>& adds);
  // Whether a commit not of the creator adds a recorded KeyPackage.
  [[nodiscard]] bool reused_key_package(const Id16& group, const mls::Commit& commit) const;
  // Asks the due re-add requests' peers to re-add this device with a fresh KeyPackage.
  void resync_groups(std::uint64_t now);
  // When resync_groups has something to do next.
  [[nodiscard]] std::optional<std::uint64_t> next_group_resync() const;

  // ---- Sending and receiving ----

  // A chat body to the group's members, logged; none when the group is absent, the
  // body is a policy or the policy refuses it.
  std::optional<MessageId> send_group_message(std::uint64_t now, const Id16& group, ByteView body);
  // Sends payload as a group message without logging it (policies).
  bool send_group_payload(std::uint64_t now, const Id16& group, ByteView payload);
  // Queues the gossip message under id for every member that is a contact, but
  // this device and those in skip.
  void gossip_to_members(std::uint64_t now, const Id16& group, const Id16& id, ByteView message,
                         const std::vector<Id32>& skip);
  // A group's gossip message handed over by peer: applies, holds, acknowledges and
  // forwards it. Bad input is dropped without an answer.
  void apply_group(std::uint64_t now, const Id32& peer, ByteView message);
  // Applies the held messages again, at most 4 passes; at most 256 stay held.
  void replay_held_group_messages(std::uint64_t now);

  // ---- Policy (client_gpolicy.cpp) ----

  // The stored policy, or the default one.
  [[nodiscard]] GroupPolicy group_policy(const Id16& group) const;
  // put_group_policy keeping the stored announcement flag.
  bool set_group_policy(std::uint64_t now, const Id16& group, std::vector<Id32> admins,
                        bool send_admins, bool info_admins);
  // Only at leaf 0: stores the next version (admins without the own key and keys
  // without a leaf, sorted, once each, at most 64) and sends it to the members.
  bool put_group_policy(std::uint64_t now, const Id16& group, std::vector<Id32> admins,
                        bool send_admins, bool info_admins, bool ann_admins);
  // A received policy from the creator replaces the stored one when its version is higher.
  bool apply_policy_update(const Id16& group, const Id32& author, ByteView body);
  // The creator sends its stored policy again (after adding members).
  void push_group_policy(std::uint64_t now, const Id16& group);
  // The creator or a listed admin, or another device of one of their accounts.
  [[nodiscard]] bool is_group_admin(const Id16& group, const Id32& key) const;
  [[nodiscard]] bool group_send_allowed(const Id16& group, const Id32& key) const;
  [[nodiscard]] bool group_body_allowed(const Id16& group, const Id32& key, ByteView body) const;
  // The creator's key (leaf 0).
  [[nodiscard]] std::optional<Id32> group_admin(const Id16& group) const;

  // The tables, read-only: only this class changes them.
  [[nodiscard]] const Tables& tables() const { return t_; }
  // Tests and benchmarks only: the live state of a held group, to stage what a
  // client would reach by losing commits; nullptr when not held.
  [[nodiscard]] mls::Group* state_for_test(const Id16& group);
  void put_state_for_test(const Id16& group, mls::Group state);

 private:
  friend class ::wxr::Client;  // points ctx_ at itself
  enum class Outcome : std::uint8_t { Applied, Ignored, Held, Rejected };

  void note_group_resync(std::uint64_t now, const Id16& group, const Id32& peer);
  // The gossip message of a signed group envelope; empty when it cannot travel.
  [[nodiscard]] Bytes sign_group_envelope(const Id16& group, ByteView envelope) const;
  std::optional<MessageId> send_group(std::uint64_t now, const Id16& group, ByteView body,
                                      bool logged);
  Outcome apply_group_app(const Id16& group, const Id32& author, const envelope::GroupApp& app);
  Outcome apply_group_commit(std::uint64_t now, const Id16& group, const Id32& author,
                             const envelope::GroupCommit& commit);
  Outcome apply_current_commit(std::uint64_t now, const Id16& group, const Id32& author,
                               const mls::Commit& commit);
  Outcome apply_racing_commit(const Id16& group, const Id32& author, const mls::Commit& commit);
  [[nodiscard]] bool commit_acceptable(const Id16& group, const mls::Group& state,
                                       const Id32& author, const mls::Commit& commit) const;
  [[nodiscard]] std::vector<Id32> group_admin_set(const Id16& group) const;
  // Appends to the held list (the oldest pushed out at 256); an identical copy once.
  void hold_group_message(const Id32& peer, ByteView message);

  Context ctx_;
  Tables t_;
  bool replaying_ = false;  // a replay of held group messages is running
};

}  // namespace wxr::client
