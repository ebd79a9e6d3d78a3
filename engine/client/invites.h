#pragma once
// Invites at the client: invites and their short codes, multi-invites with their
// join gate and lobby, the invitations this device expects, guest and device-link
// invites, and every operation that changes them. Only class Invites changes the
// invite tables; others read them through tables(). Dialing an inviter and taking
// a session into service stay with the sessions (client_invites.cpp).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/secret.h"
#include "client/context.h"
#include "keys/code.h"
#include "keys/invite.h"
#include "overlay/dht.h"

namespace wxr::client {

// The kind byte of a multi-invite: 1 "group", 2 "event", 3 "channel", 4 "live";
// 0 for any other word, which is treated as a group.
struct InviteKind {
  static constexpr std::uint8_t kOther = 0;
  static constexpr std::uint8_t kGroup = 1;
  static constexpr std::uint8_t kEvent = 2;
  static constexpr std::uint8_t kChannel = 3;
  static constexpr std::uint8_t kLive = 4;
  [[nodiscard]] static std::uint8_t parse(std::string_view word);
};

// The status byte an inviter sends a multi-invite joiner, and the word the joiner
// reports for it ("unknown" for any byte not listed).
namespace invite_status {
inline constexpr std::uint8_t kUsedUp = 1;
inline constexpr std::uint8_t kExpired = 2;
inline constexpr std::uint8_t kRevoked = 3;
inline constexpr std::uint8_t kPending = 4;
inline constexpr std::uint8_t kDenied = 5;
inline constexpr std::uint8_t kAdmitted = 6;
[[nodiscard]] std::string_view word(std::uint8_t status);
}  // namespace invite_status

// A short code this device publishes its invite under.
struct CodeSlot {
  code::Payload code{};
  std::string link;
  std::uint64_t expiry = 0;        // µs
  std::uint64_t next_publish = 0;  // µs
};

// A short-code lookup to start again.
struct CodeRetry {
  code::Payload code{};
  std::uint64_t due = 0;      // µs
  std::uint64_t give_up = 0;  // µs
};

// A reusable invite ("minv/" record, 66 bytes).
struct MultiInvite {
  static constexpr std::size_t kRecordLen = 66;
  static constexpr std::uint8_t kFlagApproval = 0x01;
  static constexpr std::uint8_t kFlagRevoked = 0x02;

  std::uint8_t kind = 1;  // 0 to 4
  ByteArray<16> target{};
  std::uint64_t expiry = 0;  // unix seconds
  std::uint32_t use_limit = 0;
  std::uint32_t uses = 0;
  std::uint8_t flags = 0;
  Secret<32> psk;

  [[nodiscard]] Bytes encode() const;
  // Nothing unless exactly 66 bytes with a kind of 0 to 4.
  [[nodiscard]] static std::optional<MultiInvite> decode(ByteView record);
  // Kinds 0 to 2 invite to a group (or event) named by the target.
  [[nodiscard]] bool has_target() const { return kind <= 2; }
};

// A relay binding of an accepted invite held back under IP protection.
struct DeferredBind {
  ByteArray<32> token{};
  SocketAddr relay;
  std::uint64_t due = 0;  // µs
};

// The group of a link: the first "?"- or "&"-separated piece that begins "g="
// decides; it must hold exactly 32 hexadecimal digits after "g=" (either case).
// Nothing otherwise.
[[nodiscard]] std::optional<ByteArray<16>> link_group(std::string_view link);
// The text before the first "?" (the whole text without one): the invite proper.
[[nodiscard]] std::string_view link_body(std::string_view link);

class Invites {
 public:
  using Id16 = ByteArray<16>;
  using Id32 = ByteArray<32>;

  struct Tables {
    std::map<Id16, MultiInvite> multi_invites;
    std::map<Id16, Id16> invite_targets;                 // invite PSK id → group to offer
    std::map<Id32, std::pair<Id16, Id16>> lobby;         // joiner → (invite id, target)
    std::map<Id32, std::uint64_t> expected_invitations;  // inviter → deadline (µs)
    std::map<Id32, Id16> expected_groups;                // inviter → group of its link
    std::vector<CodeSlot> code_slots;
    std::map<std::uint64_t, code::Payload> code_lookups;  // DHT lookup id → code
    std::vector<CodeRetry> code_lookup_retries;
    std::set<code::Payload> device_codes;  // codes being redeemed to link this device
    std::set<Id16> guest_sessions;         // PSK ids of invites accepted as a guest
    // Invites withdrawn in this run: their refused handshakes are no news to us.
    std::set<Id16> withdrawn_invites;
    // Redemptions whose refusal was reported: one redemption dials on several paths
    // and each would otherwise tell it again. Cleared when the link is used again.
    std::set<Id16> refused_redemptions;
    std::map<Id32, std::pair<std::uint64_t, std::uint32_t>> join_gate;  // → (hour, sessions)
    std::set<Id16> link_invites;  // PSK ids of device-link invites
  };

  // Loads the multi-invites (their PSKs installed), the lobby (a JoinRequest each),
  // the expected invitations and the link invites; malformed records are skipped.
  void load();
  // Forgets the multi-invites a day past their expiry, with their records.
  void prune_multi_invites(std::uint64_t now);

  // ---- Creating and withdrawing ----

  // A new invite of this device (expiry = now in seconds + ttl_s), stored under
  // "invite/" and installed; flags 0 makes it single-use, 1 multi-use.
  invite::Invite create_invite_with(std::uint64_t now, std::uint64_t ttl_s, std::uint8_t flags);
  // Publishes the invite under a new short code in the own DHT; the code's text.
  std::string invite_code(std::uint64_t now, const invite::Invite& invite);
  // Withdraws an invite of this device: its record goes, its PSK id is refused.
  void revoke_invite(const Id16& psk_id);
  // A device-link invite of this device, recorded ("linkinv/").
  void note_link_invite(const Id16& psk_id);
  // Uses up a device-link invite: whether it was one.
  bool take_link_invite(const Id16& psk_id);
  [[nodiscard]] bool is_link_invite(const Id16& psk_id) const {
    return t_.link_invites.contains(psk_id);
  }

  // ---- Accepting ----

  // Starts the lookup of a short code; false, and nothing else, when the text is
  // not one. With `as_device` the invite it leads to is taken as accept_link_invite
  // takes a link.
  bool redeem_code(std::uint64_t now, std::string_view text, bool as_device);
  // Dials the inviter of a link. Malformed or Checksum from parsing, Expired from
  // 300 s after the expiry on; a failure changes nothing.
  std::expected<void, invite::InviteError> accept_invite(std::uint64_t now, std::string_view link);
  // As accept_invite; the session that results is a guest session.
  std::expected<void, invite::InviteError> accept_guest_invite(std::uint64_t now,
                                                               std::string_view link);
  // As accept_invite; on success the inviter is the pending device link for 600 s.
  std::expected<void, invite::InviteError> accept_link_invite(std::uint64_t now,
                                                              std::string_view link);
  // A finished DHT lookup of a short code; false when the id is no code lookup's.
  bool on_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d);
  // Uses up the expectation of an invitation from sender: whether one was there and
  // had not lapsed.
  bool take_expected_invitation(std::uint64_t now, const Id32& sender);
  // The group named by the link of an inviter this device expects.
  [[nodiscard]] std::optional<Id16> expected_group(const Id32& inviter) const;
  // A received InviteStatus: reported when the inviter was expected within a day.
  void on_invite_status(std::uint64_t now, const Id32& inviter, std::uint8_t status);
  // The invite was withdrawn in this run.
  [[nodiscard]] bool withdrawn(const Id16& psk_id) const {
    return t_.withdrawn_invites.contains(psk_id);
  }
  // Records that a redemption's final refusal was reported; false when it was already.
  bool note_refused(const Id16& psk_id) { return t_.refused_redemptions.insert(psk_id).second; }

  // ---- Multi-invites and their lobby ----

  // A reusable invite; none for a group kind (0 to 2) whose target is no group held
  // here. ttl_s 0 gives 12 hours; at most 30 days. uses 0: no limit.
  std::optional<invite::Invite> create_multi_invite(std::uint64_t now, std::uint8_t kind,
                                                    const Id16& target, std::uint64_t ttl_s,
                                                    std::uint32_t uses, bool approval);
  // Marks it revoked (its PSK stays installed); whether it existed.
  bool revoke_multi_invite(const Id16& invite_id);
  // Revokes it and makes a new one with what is left of its time (at least 60 s)
  // and uses (at least 1 when it was limited); none when absent.
  std::optional<invite::Invite> rotate_multi_invite(std::uint64_t now, const Id16& invite_id);
  [[nodiscard]] std::optional<MultiInvite> multi_invite_info(const Id16& invite_id) const;
  // Every lobby entry as (joiner, target), in table order.
  [[nodiscard]] std::vector<std::pair<Id32, Id16>> join_lobby() const;
  // Admits a waiting joiner (status 6, and a group invitation for a held group);
  // false when the joiner is not in the lobby.
  bool approve_joiner(std::uint64_t now, const Id32& joiner);
  // Turns a waiting joiner away (status 5); false when not in the lobby.
  bool deny_joiner(const Id32& joiner);
  // The join gate of a session on connection conn under the multi-invite psk_id
  // from peer: counts it (at most 6 an hour), refuses a revoked, lapsed or used-up
  // invite (its status sent), counts a use and puts a joiner that needs approval
  // in the lobby. When the connection is to close: the time it closes at.
  [[nodiscard]] std::optional<std::uint64_t> gate_join(std::uint64_t now, const Id16& psk_id,
                                                       const Id32& peer, std::uint64_t conn);
  // What a session under psk_id is a guest of: (target, whether this device hosts
  // it); none when it is no guest session.
  [[nodiscard]] std::optional<std::pair<Id16, bool>> guest_of(const Id16& psk_id) const;
  // Session set-up: the group of the invite behind psk_id is offered to peer.
  void invite_to_group(std::uint64_t now, const Id32& peer, const Id16& psk_id);

  // ---- Timers ----

  // Code lookups to start again and code slots to publish.
  void run_timers(std::uint64_t now);
  [[nodiscard]] std::optional<std::uint64_t> deadline() const;
  // Some short-code slot outlives the last timer pass.
  [[nodiscard]] bool short_code_active() const;

  // The tables, read-only: only this class changes them.
  [[nodiscard]] const Tables& tables() const { return t_; }
  // Tests only: the tables, to stage what would take a long exchange.
  [[nodiscard]] Tables& tables_for_test() { return t_; }

 private:
  friend class ::wxr::Client;  // points ctx_ at itself

  [[nodiscard]] std::vector<SocketAddr> invite_addrs() const;
  void expect_inviter(std::uint64_t now, const Id32& inviter, std::string_view link);
  void persist_multi_invite(const Id16& invite_id);
  void send_invite_status(std::uint64_t conn, std::uint8_t status);
  void publish_code_slots(std::uint64_t now);
  void start_code_lookup(std::uint64_t now, const code::Payload& code);
  void on_code_lookup(std::uint64_t now, const code::Payload& code,
                      const std::optional<dht::Record>& record);

  Context ctx_;
  Tables t_;
};

}  // namespace wxr::client
