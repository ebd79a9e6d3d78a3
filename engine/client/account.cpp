// The own account and its devices: applying received device lists, publishing new
// own lists, linking with approval and a lock time, revoking, and taking the root
// from a recovery seed.
#include "client/account.h"

#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/records.h"
#include "client/store_keys.h"

namespace wxr::client {

namespace k = keys;
using account::DeviceList;

namespace {

constexpr std::uint64_t kLinkWindow = 600 * kSecond;
constexpr std::uint64_t kMaxLinkInviteTtl = 86'400;

bool contains(const std::vector<Id32>& ids, const Id32& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::size_t active_count(const DeviceList& l) {
  return static_cast<std::size_t>(std::count_if(l.active.begin(), l.active.end(),
                                                [&](const Id32& d) { return l.is_active(d); }));
}

}  // namespace

// ---- Opening ----

void OwnAccount::load() {
  Store& store = ctx_.store();
  if (const auto v = store.get(k::kLinkWait); v && v->size() == 40) {
    wire::Reader r(*v);
    const auto inviter = r.array<32>();
    const auto deadline = r.u64();
    if (inviter && deadline) pending_link_ = std::pair{*inviter, *deadline};
  }
  std::vector<std::string> stale;
  for_each_id<32>(store, k::kLinkProposal, [&](const Id32& device, const Bytes& v) {
    wire::Reader r(v);
    const auto created = r.u64();
    const auto unlock = r.u64();
    // Proposed again as made: the same id, the same unlock time.
    if (!account_ || !created || !unlock || contains(t_.pending_links, device) ||
        !account_->propose(*created, ctx_.id(), account::Change::add_device(device))) {
      stale.push_back(k::key(k::kLinkProposal, device));
      return;
    }
    account_->proposals().back().unlock = *unlock;
    t_.pending_links.push_back(device);
    ctx_.queue(ClientEvent::LinkPending{device, *unlock});
  });
  for (const std::string& key : stale) (void)store.del(key);
  const std::optional<DeviceList>& own = ctx_.client().own_list();
  self_revoked_ = own && contains(own->revoked, ctx_.id());
}

// ---- Received lists ----

void OwnAccount::on_list_update(const Id32& sender, const envelope::DeviceListUpdate& u) {
  ctx_.client().acknowledge(sender, u.message_id);
  auto decoded = DeviceList::decode(u.device_list);
  if (!decoded) return;
  const std::optional<DeviceList> list = auth::verify_list(std::move(*decoded));
  if (list) on_device_list(sender, *list, u.flag);
}

void OwnAccount::on_device_list(const Id32& sender, const DeviceList& list, bool adopt) {
  if (adopt_while_linking(sender, list, adopt)) {
    ctx_.client().on_contact_list(sender, list);
    return;
  }
  const std::optional<DeviceList>& own = ctx_.client().own_list();
  if (own && list.root_ed == own->root_ed) {
    on_own_list(list);
    return;
  }
  ctx_.client().on_contact_list(sender, list);
}

bool OwnAccount::adopt_while_linking(const Id32& sender, const DeviceList& list, bool adopt) {
  if (!adopt || !pending_link_ || pending_link_->first != sender ||
      pending_link_->second < ctx_.now()) {
    return false;
  }
  if (!contains(list.active, sender)) return false;
  if (!contains(list.active, ctx_.id())) {
    // The inviter's account, meant for this device, without it: refused there.
    end_link_wait(ClientEvent::LinkOutcome::Result::Refused);
    return false;
  }
  if (account_ && (account_->list().seq != 1 || account_->list().active.size() != 1)) {
    return false;
  }
  end_link_wait(ClientEvent::LinkOutcome::Result::Approved);
  Store& store = ctx_.store();
  if (std::optional<Bytes> root = store.get(k::kRoot)) {
    (void)store.put(k::kRootPrelink, *root);
    secure_wipe(root->data(), root->size());
    (void)store.del(k::kRoot);
  }
  account_.reset();
  ctx_.client().store_own_list(list);
  ctx_.queue(ClientEvent::Account{});
  want_history(ctx_.now());
  (void)request_history(ctx_.now(), false);
  return true;
}

void OwnAccount::on_own_list(const DeviceList& list) {
  const DeviceList& own = *ctx_.client().own_list();
  // Only the holder of both roots speaks for the account: a list under another
  // post-quantum root revokes nothing here.
  if (list.root_pq != own.root_pq) return;
  const bool newer = own.seq < list.seq;
  if (newer && (!account_ || list.is_active(ctx_.id()))) {
    if (account_) (void)account_->adopt(list);
    ctx_.client().store_own_list(list);
    ctx_.queue(ClientEvent::Account{});
    (void)request_history(ctx_.now(), false);
    if (contains(list.revoked, ctx_.id())) {
      self_revoked_ = true;
      ctx_.queue(ClientEvent::SelfRevoked{});
    }
  }
  for (const Id32& d : list.revoked) ctx_.client().forget_revoked_device(d);
}

// ---- Publishing and linking ----

void OwnAccount::publish_own_list(std::uint64_t now, const DeviceList& list,
                                  const std::optional<Id32>& adopt) {
  Client& c = ctx_.client();
  c.store_own_list(list);
  ctx_.queue(ClientEvent::Account{});
  const Bytes encoded = list.encode();
  std::vector<Id32> contacts;
  for (const auto& [peer, contact] : c.contacts()) contacts.push_back(peer);
  for (const Id32& peer : contacts) {
    MessageId mid{};
    ctx_.random(mid);
    const bool flag = adopt && *adopt == peer;
    const Bytes env = Envelope::encode(Envelope{envelope::DeviceListUpdate{mid, encoded, flag}});
    (void)ctx_.outbox().enqueue(ctx_.store(), mid, peer, env);
    c.flush_outbox(now, peer);
  }
  for (const Id32& d : list.revoked) c.forget_revoked_device(d);
  if (adopt) welcome_own_device(now, *adopt);
}

void OwnAccount::add_own_device(std::uint64_t now, const Id32& peer) {
  const std::optional<DeviceList>& own = ctx_.client().own_list();
  if (!account_ || !own) return;
  if (own->is_active(peer) || contains(own->revoked, peer)) return;
  if (auto list = account_->add_device(peer)) publish_own_list(now, *list, std::nullopt);
}

std::optional<invite::Invite> OwnAccount::create_link_invite(std::uint64_t now) {
  if (!account_) return std::nullopt;
  // A single-use invite of this device.
  std::optional<invite::Invite> inv = ctx_.client().invites().create_invite_with(
      now, std::min(ctx_.config().link_invite_ttl_s, kMaxLinkInviteTtl), 0);
  if (!inv) return std::nullopt;
  const Id16 psk_id = crypto::hkdf<16>("wxr/v1/invite", inv->secret.view(), "psk-id").array();
  ctx_.client().invites().note_link_invite(psk_id);
  return inv;
}

void OwnAccount::expect_link(std::uint64_t now, const Id32& inviter) {
  pending_link_ = std::pair{inviter, now + kLinkWindow};
  wire::Writer w;
  w.put(inviter).put_u64(pending_link_->second);
  (void)ctx_.store().put(k::kLinkWait, std::move(w).finish());
}

void OwnAccount::end_link_wait(ClientEvent::LinkOutcome::Result result) {
  if (!pending_link_) return;
  ctx_.queue(ClientEvent::LinkOutcome{pending_link_->first, result});
  pending_link_.reset();
  (void)ctx_.store().del(k::kLinkWait);
}

void OwnAccount::link_invite_used(std::uint64_t now, const Id16& psk_id, const Id32& device) {
  if (!ctx_.client().invites().take_link_invite(psk_id)) return;
  propose_link(now, device);
}

void OwnAccount::store_link_proposal(const account::Pending& p) {
  wire::Writer w;
  w.put_u64(p.created).put_u64(p.unlock);
  (void)ctx_.store().put(k::key(k::kLinkProposal, p.change.device), std::move(w).finish());
}

void OwnAccount::propose_link(std::uint64_t now, const Id32& device) {
  if (!account_) return;
  const std::uint64_t s = now / kSecond;
  if (!account_->propose(s, ctx_.id(), account::Change::add_device(device))) return;
  const std::uint64_t unlock = s + ctx_.config().link_lock_s;
  account_->proposals().back().unlock = unlock;
  store_link_proposal(account_->proposals().back());
  t_.pending_links.push_back(device);
  ctx_.queue(ClientEvent::LinkPending{device, unlock});
}

bool OwnAccount::approve_link(std::uint64_t now, const Id32& device, bool approve) {
  if (!account_ || !contains(t_.pending_links, device)) return false;
  std::vector<account::Pending>& props = account_->proposals();
  const auto p = std::find_if(props.begin(), props.end(), [&](const account::Pending& x) {
    return x.change.device == device && !x.veto;
  });
  if (p == props.end()) return false;
  if (approve) {
    p->unlock = 0;
  } else {
    p->veto = ctx_.id();
    std::erase(t_.pending_links, device);
    (void)ctx_.store().del(k::key(k::kLinkProposal, device));
    // The waiting device hears the refusal: the account's list, meant for it,
    // without it.
    Client& c = ctx_.client();
    if (c.own_list() && c.is_contact(device)) {
      MessageId mid{};
      ctx_.random(mid);
      const Bytes env = Envelope::encode(
          Envelope{envelope::DeviceListUpdate{mid, c.own_list()->encode(), true}});
      (void)ctx_.outbox().enqueue(ctx_.store(), mid, device, env);
      c.flush_outbox(now, device);
    }
  }
  run_account_tick(now);
  return true;
}

void OwnAccount::tick(std::uint64_t now) {
  if (pending_link_ && pending_link_->second < now) {
    end_link_wait(ClientEvent::LinkOutcome::Result::TimedOut);
  }
  if (account_) run_account_tick(now);
}

void OwnAccount::run_account_tick(std::uint64_t now) {
  for (account::Outcome& o : account_->tick(now / kSecond)) {
    std::optional<Id32> adopt;
    if (contains(t_.pending_links, o.change.device)) {
      std::erase(t_.pending_links, o.change.device);
      (void)ctx_.store().del(k::key(k::kLinkProposal, o.change.device));
      adopt = o.change.device;
    }
    publish_own_list(now, o.list, adopt);
  }
}

std::optional<std::uint64_t> OwnAccount::deadline() const {
  std::optional<std::uint64_t> t;
  const auto lower = [&](std::uint64_t v) { t = t ? std::min(*t, v) : v; };
  if (account_) {
    for (const account::Pending& p : account_->proposals()) {
      lower(p.unlock > UINT64_MAX / kSecond ? UINT64_MAX : p.unlock * kSecond);
    }
  }
  if (pending_link_) lower(pending_link_->second + 1);
  for (const auto& [tid, rx] : t_.history_rx) lower(rx.last_part + HistoryRx::kStall);
  return t;
}

void OwnAccount::welcome_own_device(std::uint64_t now, const Id32& device) {
  Client& c = ctx_.client();
  if (!c.is_own_device(device)) return;
  c.relays().welcome(now);
  std::vector<Id16> offer;
  for (const auto& [gid, group] : c.groups().tables().groups) {
    const std::vector<Id32> members = c.groups().group_members(gid);
    if (std::find(members.begin(), members.end(), device) == members.end()) offer.push_back(gid);
  }
  for (const Id16& gid : offer) c.groups().offer_group_to_own_devices(now, gid);
}

bool OwnAccount::revoke_device(std::uint64_t now, const Id32& device) {
  if (!account_) return false;
  auto list = account_->revoke(ctx_.id(), device);
  if (!list) return false;
  publish_own_list(now, *list, std::nullopt);
  return true;
}

// ---- Recovery ----

std::uint8_t OwnAccount::restore_root(const Secret<32>& seed) {
  constexpr std::uint8_t kRefused = 2;
  constexpr std::uint8_t kDone = 255;
  Client& c = ctx_.client();
  Store& store = ctx_.store();
  crypto::Identity root = crypto::Identity::from_seed(seed);
  const std::optional<DeviceList>& own = c.own_list();
  const bool automatic = has_record(store, k::kRootAuto) && (!own || active_count(*own) < 2);
  if (std::optional<Bytes> stored = store.get(k::kRoot)) {
    const bool same =
        stored->size() == 32 && std::equal(stored->begin(), stored->end(), seed.data());
    secure_wipe(stored->data(), stored->size());
    if (!automatic && !same) return kRefused;
  }
  std::optional<DeviceList> candidate;
  if (!automatic) {
    if (own) {
      candidate = own;
    } else if (const auto v = store.get(k::kAccountList)) {
      if (auto l = DeviceList::decode(*v)) candidate = std::move(*l);
    }
  }
  std::optional<account::Account> acct;
  bool created = false;
  if (candidate && candidate->root_ed == root.public_key() && auth::verify_list(*candidate)) {
    auto resumed = account::Account::resume(std::move(root), *candidate, ctx_.id());
    if (!resumed) return kRefused;
    acct = std::move(*resumed);
  } else {
    acct = account::Account::create(std::move(root), ctx_.id());
    created = true;
  }
  if (automatic) {
    c.set_own_list(std::nullopt);
    (void)store.del(k::kAccountList);
    (void)store.del(k::kRootAuto);
  }
  (void)store.put(k::kRoot, seed.view());
  (void)store.put(k::kAccountList, acct->list().encode());
  c.set_own_list(acct->list());
  account_ = std::move(acct);
  c.reach().sync_direct_answers();
  if (created) c.start_own_rendezvous();
  return kDone;
}

// ---- Questions about the own devices ----

std::vector<DeviceInfo> OwnAccount::devices() const {
  std::vector<DeviceInfo> out;
  const Client& c = ctx_.client();
  const std::optional<DeviceList>& own = c.own_list();
  if (!own) return out;
  for (const Id32& d : own->active) {
    DeviceInfo info{d, d == ctx_.id(), contains(own->revoked, d), {}};
    if (d == ctx_.id()) {
      info.name = c.profile_name();
    } else if (const std::string* n = c.peer_name(d)) {
      info.name = *n;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace wxr::client
