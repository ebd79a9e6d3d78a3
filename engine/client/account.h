#pragma once
// The own account at the client: the account itself when this device holds its
// root, device links with their approval and lock time, this device's wait for an
// adopting list, revocation, recovery from a seed, and the own-device copies with
// the history transfer between own devices. Only OwnAccount changes these tables;
// others read them through tables() and the accessors. The own device list stays
// with the client, which every area reads it from; this area is what decides it.
// Contacts' device lists and their accounts belong to the contacts.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "client/context.h"
#include "client/events.h"
#include "keys/account.h"
#include "keys/invite.h"
#include "messaging/backup.h"
#include "messaging/envelope.h"
#include "messaging/log.h"

namespace wxr::client {

// A history transfer being received from an own device.
struct HistoryRx {
  // A receive that gets no new part for this long ends (µs): three times the
  // sender outbox's longest retry wait, so a part given up for good frees it.
  static constexpr std::uint64_t kStall = 900'000'000;
  ByteArray<32> device{};
  Secret<32> key;
  std::vector<std::optional<Bytes>> parts;
  std::uint64_t last_part = 0;  // µs: when a part last filled a slot
};

struct DeviceInfo {
  ByteArray<32> device{};
  bool this_device = false;
  bool revoked = false;  // also in the revoked list, whether or not still active
  std::string name;
};

class OwnAccount {
 public:
  using Id16 = ByteArray<16>;
  using Id32 = ByteArray<32>;

  struct Tables {
    std::vector<Id32> pending_links;  // devices whose link proposal awaits approval
    std::map<Id32, std::uint64_t> history_asked;
    std::map<Id32, std::uint64_t> history_answered;
    std::map<Id16, HistoryRx> history_rx;  // by transfer id
  };

  // Opening: the account made from the stored root (none without one).
  void set_loaded(std::optional<account::Account> account) { account_ = std::move(account); }
  // Link invites, proposals and this device's wait, as stored; then whether the
  // own list revokes this device.
  void load();

  // ---- Device lists ----

  // A kind-14 update: acknowledged, decoded, verified and applied.
  void on_list_update(const Id32& sender, const envelope::DeviceListUpdate& u);
  // A verified device list from sender (a kind-14 update or a hello): adopting
  // the account while linking, the own account, or a contact's account. Lists
  // that fail a check change nothing.
  void on_device_list(const Id32& sender, const account::DeviceList& list, bool adopt);
  // Stores and adopts a newly signed own list and queues it to every contact, the
  // adopt flag set only in adopt's copy; forgets the revoked devices.
  void publish_own_list(std::uint64_t now, const account::DeviceList& list,
                        const std::optional<Id32>& adopt);
  // Session set-up with an own device this account does not list yet: it is added.
  void add_own_device(std::uint64_t now, const Id32& peer);

  // ---- Linking and revoking ----

  // Approves (or denies) the pending link of device; false when none is pending
  // or this device does not hold the account.
  bool approve_link(std::uint64_t now, const Id32& device, bool approve);
  // Re-signs the own list without device and publishes it; false when this device
  // does not hold the account or the account refuses.
  bool revoke_device(std::uint64_t now, const Id32& device);
  // Takes the account root from a recovery seed: 255 when done, 2 when refused (a
  // different user-chosen root is stored, or the stored list revokes this device);
  // a refusal changes nothing.
  std::uint8_t restore_root(const Secret<32>& seed);
  // A single-use invite that links a new device; none without the account.
  [[nodiscard]] std::optional<invite::Invite> create_link_invite(std::uint64_t now);
  // The own list's active devices, in list order.
  [[nodiscard]] std::vector<DeviceInfo> devices() const;
  // A device that came in through a link invite: proposes it to the account.
  void propose_link(std::uint64_t now, const Id32& device);
  // An own device came online: it is offered what it is missing.
  void welcome_own_device(std::uint64_t now, const Id32& device);
  // This device accepted a link invite of inviter: an adopting list from it is
  // taken for 600 s.
  void expect_link(std::uint64_t now, const Id32& inviter);
  // The wait for an adopting list ends: its outcome is told and the record goes.
  void end_link_wait(ClientEvent::LinkOutcome::Result result);
  // A session of a device-link invite came up: the invite is spent, the device proposed.
  void link_invite_used(std::uint64_t now, const Id16& psk_id, const Id32& device);
  [[nodiscard]] const std::optional<std::pair<Id32, std::uint64_t>>& pending_link() const {
    return pending_link_;
  }
  // The timer pass's account step: applies due link proposals.
  void tick(std::uint64_t now);
  // The earliest unlock time of a link proposal or history-receive deadline.
  [[nodiscard]] std::optional<std::uint64_t> deadline() const;

  // ---- Own-device copies and the history transfer ----

  // One own-device copy (kind 28) from sender.
  void on_history(std::uint64_t now, const Id32& sender, const envelope::OwnSync& copy);
  // Asks the reachable own devices for history; how many were asked.
  std::size_t request_history(std::uint64_t now, bool force);
  void want_history(std::uint64_t now);
  [[nodiscard]] bool history_wanted(std::uint64_t now) const;
  // (entries of all logs, sum of their last counters).
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> history_fingerprint() const;
  // The log records from since_ms on, group names and metadata, sealed under key;
  // with the number of log records.
  [[nodiscard]] std::expected<std::pair<Bytes, std::size_t>, BackupError> history_export(
      std::uint64_t since_ms, const Secret<32>& key) const;
  // Merges a container from an active sibling device, keeping what exists here;
  // (conversations that received messages, messages).
  [[nodiscard]] std::expected<std::pair<std::size_t, std::size_t>, BackupError> history_import(
      const Id32& source, ByteView blob, const Secret<32>& key);
  [[nodiscard]] std::expected<Bytes, BackupError> backup_export(const BackupSecret& secret) const;
  // Queues an own-device copy to every other own device but excluded and the
  // device an own-send request is being carried out for.
  void own_sync_queue(std::uint64_t now, std::uint8_t kind, const ConvId& conv, const Id32& peer,
                      const MessageId& mid, const Id32& from, std::uint64_t counter,
                      std::uint64_t time_ms, ByteView body, const std::optional<Id32>& excluded);
  // A message of a one-to-one conversation, copied to the other own devices (not
  // for groups).
  void own_sync_sent(std::uint64_t now, const ConvId& conv, const Id32& peer, const Entry& entry,
                     const std::optional<Id32>& excluded);
  // A delivery state reached from a contact, copied to the other own devices.
  void own_sync_state(std::uint64_t now, const MessageId& mid, std::uint8_t state);
  // The timer pass's history step: ends receives that stalled or are no longer
  // wanted.
  void expire_history(std::uint64_t now);

  // ---- State ----

  [[nodiscard]] const std::optional<account::Account>& account() const { return account_; }
  [[nodiscard]] bool self_revoked() const { return self_revoked_; }
  // The tables, read-only: only this class changes them.
  [[nodiscard]] const Tables& tables() const { return t_; }
  // Tests and benchmarks only: the tables, to stage what would take a long exchange.
  [[nodiscard]] Tables& tables_for_test() { return t_; }

 private:
  friend class ::wxr::Client;  // points ctx_ at itself

  bool adopt_while_linking(const Id32& sender, const account::DeviceList& list, bool adopt);
  void on_own_list(const account::DeviceList& list);
  void run_account_tick(std::uint64_t now);
  void store_link_proposal(const account::Pending& p);
  void on_sync_message(const Id32& sender, const envelope::OwnSync& c);
  void on_sync_send(std::uint64_t now, const Id32& sender, const envelope::OwnSync& c);
  void on_sync_state(const Id32& sender, const envelope::OwnSync& c);
  void on_sync_saved(std::uint64_t now, const Id32& sender, const envelope::OwnSync& c);
  void serve_history(std::uint64_t now, const Id32& sender);
  void on_history_part(const Id32& sender, const envelope::OwnSync& c);

  Context ctx_;
  Tables t_;
  std::optional<account::Account> account_;
  bool self_revoked_ = false;
  std::optional<std::pair<Id32, std::uint64_t>> pending_link_;  // (inviter, deadline µs)
  // The own device an own-send request is being carried out for.
  std::optional<Id32> on_behalf_;
};

}  // namespace wxr::client
