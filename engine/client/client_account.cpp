// The own account and its devices: applying received device lists (own and
// contacts'), publishing new own lists, linking with approval and a lock time,
// revoking, and taking the root from a recovery seed.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using account::DeviceList;
using client::Id16;
using client::Id32;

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

// Every device a list names, active and revoked.
std::vector<Id32> named_devices(const DeviceList& l) {
  std::vector<Id32> out = l.active;
  out.insert(out.end(), l.revoked.begin(), l.revoked.end());
  return out;
}

}  // namespace

// ---- Received lists ----

void Client::on_list_update(const Id32& sender, const envelope::DeviceListUpdate& u) {
  acknowledge(sender, u.message_id);
  auto decoded = DeviceList::decode(u.device_list);
  if (!decoded) return;
  const std::optional<DeviceList> list = auth::verify_list(std::move(*decoded));
  if (list) on_device_list(sender, *list, u.flag);
}

void Client::on_device_list(const Id32& sender, const DeviceList& list, bool adopt) {
  if (adopt_while_linking(sender, list, adopt)) {
    on_contact_list(sender, list);
    return;
  }
  if (own_list_ && list.root_ed == own_list_->root_ed) {
    on_own_list(list);
    return;
  }
  on_contact_list(sender, list);
}

bool Client::adopt_while_linking(const Id32& sender, const DeviceList& list, bool adopt) {
  if (!adopt || !pending_link_ || pending_link_->first != sender || pending_link_->second < now_) {
    return false;
  }
  if (!contains(list.active, sender)) return false;
  if (!contains(list.active, id())) {
    // The inviter's account, meant for this device, without it: refused there.
    end_link_wait(ClientEvent::LinkOutcome::Result::Refused);
    return false;
  }
  if (account_ && (account_->list().seq != 1 || account_->list().active.size() != 1)) {
    return false;
  }
  end_link_wait(ClientEvent::LinkOutcome::Result::Approved);
  if (std::optional<Bytes> root = store_->get(k::kRoot)) {
    (void)store_->put(k::kRootPrelink, *root);
    secure_wipe(root->data(), root->size());
    (void)store_->del(k::kRoot);
  }
  account_.reset();
  store_own_list(list);
  queue(ClientEvent::Account{});
  want_history(now_);
  (void)request_history(now_, false);
  return true;
}

void Client::on_own_list(const DeviceList& list) {
  // Only the holder of both roots speaks for the account: a list under another
  // post-quantum root revokes nothing here.
  if (list.root_pq != own_list_->root_pq) return;
  const bool newer = own_list_->seq < list.seq;
  if (newer && (!account_ || list.is_active(id()))) {
    if (account_) (void)account_->adopt(list);
    store_own_list(list);
    queue(ClientEvent::Account{});
    (void)request_history(now_, false);
    if (contains(list.revoked, id())) {
      self_revoked_ = true;
      queue(ClientEvent::SelfRevoked{});
    }
  }
  for (const Id32& d : list.revoked) forget_revoked_device(d);
}

void Client::on_contact_list(const Id32& sender, const DeviceList& list) {
  const Id32& root = list.root_ed;
  const auto sender_acct = t_.device_accounts.find(sender);
  const bool sender_known = sender_acct != t_.device_accounts.end();
  if (sender_known && sender_acct->second != root) return;
  if (!list.is_active(sender) && !sender_known) return;
  const std::vector<Id32> named = named_devices(list);
  for (const Id32& d : named) {
    const auto acct = t_.device_accounts.find(d);
    if (acct != t_.device_accounts.end() ? acct->second != root
                                         : d != sender && t_.contacts.contains(d)) {
      return;
    }
  }

  std::vector<account::ViewEvent> events;
  if (const auto view = t_.contact_views.find(root); view != t_.contact_views.end()) {
    auto applied = view->second.apply_list(list);
    if (!applied) {
      if (applied.error() == account::AccountError::RootMismatch) contact_root_changed(root);
      return;
    }
    events = std::move(*applied);
  } else {
    auto created = account::ContactView::create(list);
    if (!created) return;
    t_.contact_views.insert_or_assign(root, std::move(*created));
  }
  (void)store_->put(k::key(k::kView, root), list.encode());

  const auto attributable = [&](const Id32& d) {
    const auto acct = t_.device_accounts.find(d);
    return (acct != t_.device_accounts.end() && acct->second == root) || d == sender ||
           !t_.contacts.contains(d);
  };
  // Decided before this list's devices are recorded, like the checks above.
  std::vector<Id32> ours;
  for (const Id32& d : named) {
    if (attributable(d)) ours.push_back(d);
  }
  for (const Id32& d : ours) {
    if (list.is_active(d)) t_.device_accounts[d] = root;
  }
  ClientEvent::DevicesChanged changed{root, {}, {}};
  for (const account::ViewEvent& e : events) {
    if (e.kind == account::ViewEvent::Kind::Added) {
      changed.added.push_back(e.device);
    } else if (contains(ours, e.device)) {
      changed.revoked.push_back(e.device);
      forget_revoked_device(e.device);
    }
  }
  if (!changed.added.empty() || !changed.revoked.empty()) queue(std::move(changed));
}

void Client::store_own_list(const DeviceList& list) {
  (void)store_->put(k::kAccountList, list.encode());
  for (const Id32& d : list.active) {
    if (list.is_active(d)) (void)store_->del(k::key(k::kRequest, d));
  }
  own_list_ = list;
  sync_direct_answers();  // an own device always has consent
}

// ---- Publishing and linking ----

void Client::publish_own_list(std::uint64_t now, const DeviceList& list,
                              const std::optional<Id32>& adopt) {
  store_own_list(list);
  queue(ClientEvent::Account{});
  const Bytes encoded = list.encode();
  std::vector<Id32> contacts;
  for (const auto& [peer, contact] : t_.contacts) contacts.push_back(peer);
  for (const Id32& peer : contacts) {
    MessageId mid{};
    random_(mid);
    const bool flag = adopt && *adopt == peer;
    const Bytes env = Envelope::encode(Envelope{envelope::DeviceListUpdate{mid, encoded, flag}});
    (void)outbox_.enqueue(*store_, mid, peer, env);
    flush_outbox(now, peer);
  }
  for (const Id32& d : list.revoked) forget_revoked_device(d);
  if (adopt) welcome_own_device(now, *adopt);
}

std::optional<invite::Invite> Client::create_link_invite(std::uint64_t now) {
  if (!account_) return std::nullopt;
  std::optional<invite::Invite> inv =
      make_link_invite(now, std::min(config_.link_invite_ttl_s, kMaxLinkInviteTtl));
  if (!inv) return std::nullopt;
  const Id16 psk_id = crypto::hkdf<16>("wxr/v1/invite", inv->secret.view(), "psk-id").array();
  invites().note_link_invite(psk_id);
  return inv;
}

// A single-use invite of this device.
std::optional<invite::Invite> Client::make_link_invite(std::uint64_t now, std::uint64_t ttl_s) {
  return invites().create_invite_with(now, ttl_s, 0);
}

void Client::expect_link(std::uint64_t now, const Id32& inviter) {
  pending_link_ = std::pair{inviter, now + kLinkWindow};
  wire::Writer w;
  w.put(inviter).put_u64(pending_link_->second);
  (void)store_->put(k::kLinkWait, std::move(w).finish());
}

void Client::end_link_wait(ClientEvent::LinkOutcome::Result result) {
  if (!pending_link_) return;
  queue(ClientEvent::LinkOutcome{pending_link_->first, result});
  pending_link_.reset();
  (void)store_->del(k::kLinkWait);
}

void Client::link_invite_used(std::uint64_t now, const Id16& psk_id, const Id32& device) {
  if (!invites().take_link_invite(psk_id)) return;
  propose_link(now, device);
}

void Client::store_link_proposal(const account::Pending& p) {
  wire::Writer w;
  w.put_u64(p.created).put_u64(p.unlock);
  (void)store_->put(k::key(k::kLinkProposal, p.change.device), std::move(w).finish());
}


void Client::propose_link(std::uint64_t now, const Id32& device) {
  if (!account_) return;
  const std::uint64_t s = now / kSecond;
  if (!account_->propose(s, id(), account::Change::add_device(device))) return;
  const std::uint64_t unlock = s + config_.link_lock_s;
  account_->proposals().back().unlock = unlock;
  store_link_proposal(account_->proposals().back());
  t_.pending_links.push_back(device);
  queue(ClientEvent::LinkPending{device, unlock});
}

bool Client::approve_link(std::uint64_t now, const Id32& device, bool approve) {
  if (!account_ || !contains(t_.pending_links, device)) return false;
  std::vector<account::Pending>& props = account_->proposals();
  const auto p = std::find_if(props.begin(), props.end(), [&](const account::Pending& x) {
    return x.change.device == device && !x.veto;
  });
  if (p == props.end()) return false;
  if (approve) {
    p->unlock = 0;
  } else {
    p->veto = id();
    std::erase(t_.pending_links, device);
    (void)store_->del(k::key(k::kLinkProposal, device));
    // The waiting device hears the refusal: the account's list, meant for it,
    // without it.
    if (own_list_ && t_.contacts.contains(device)) {
      MessageId mid{};
      random_(mid);
      const Bytes env = Envelope::encode(
          Envelope{envelope::DeviceListUpdate{mid, own_list_->encode(), true}});
      (void)outbox_.enqueue(*store_, mid, device, env);
      flush_outbox(now, device);
    }
  }
  run_account_tick(now);
  return true;
}

void Client::tick_account(std::uint64_t now) {
  if (pending_link_ && pending_link_->second < now) {
    end_link_wait(ClientEvent::LinkOutcome::Result::TimedOut);
  }
  if (account_) run_account_tick(now);
}

void Client::run_account_tick(std::uint64_t now) {
  for (account::Outcome& o : account_->tick(now / kSecond)) {
    std::optional<Id32> adopt;
    if (contains(t_.pending_links, o.change.device)) {
      std::erase(t_.pending_links, o.change.device);
      (void)store_->del(k::key(k::kLinkProposal, o.change.device));
      adopt = o.change.device;
    }
    publish_own_list(now, o.list, adopt);
  }
}

std::optional<std::uint64_t> Client::account_deadline() const {
  std::optional<std::uint64_t> t;
  const auto lower = [&](std::uint64_t v) { t = t ? std::min(*t, v) : v; };
  if (account_) {
    for (const account::Pending& p : account_->proposals()) {
      lower(p.unlock > UINT64_MAX / kSecond ? UINT64_MAX : p.unlock * kSecond);
    }
  }
  if (pending_link_) lower(pending_link_->second + 1);
  for (const auto& [tid, rx] : t_.history_rx)
    lower(rx.last_part + client::Tables::HistoryRx::kStall);
  return t;
}

void Client::welcome_own_device(std::uint64_t now, const Id32& device) {
  if (!is_own_device(device)) return;
  relays_welcome(now);
  std::vector<client::Id16> offer;
  for (const auto& [gid, group] : groups().tables().groups) {
    const std::vector<Id32> members = groups().group_members(gid);
    if (std::find(members.begin(), members.end(), device) == members.end()) offer.push_back(gid);
  }
  for (const client::Id16& gid : offer) groups().offer_group_to_own_devices(now, gid);
}

bool Client::revoke_device(std::uint64_t now, const Id32& device) {
  if (!account_) return false;
  auto list = account_->revoke(id(), device);
  if (!list) return false;
  publish_own_list(now, *list, std::nullopt);
  return true;
}

void Client::forget_revoked_device(const Id32& device) {
  if (device == id()) return;
  const auto c = t_.contacts.find(device);
  if (c == t_.contacts.end() || c->second.revoked) return;
  c->second.revoked = true;
  node_.install_psk(client::contact_key<16>(c->second.secret, "psk-id").array(), Secret<32>{},
                    PskKind{.kind = PskKind::OneTime, .used = true, .stamp = 0});
  const std::uint8_t one[] = {0x01};
  (void)store_->put(k::key(k::kRevoked, device), one);
  if (const auto idx = t_.connection_index.find(device); idx != t_.connection_index.end()) {
    t_.pending_closes.push_back({0, idx->second});
  }
  ratchets_.forget(*store_, device);
  // Nothing reaches the device any more (its acknowledgement of this very list
  // included); open items would stay due and keep the timer pass running at once.
  for (const auto& [mid, env] : outbox_.pending_for(device)) {
    (void)advance_out(mid, device, OutState::Failed);
  }
  queue(ClientEvent::DeviceRevoked{device});
}

// ---- Recovery ----

std::uint8_t Client::restore_root(const Secret<32>& seed) {
  constexpr std::uint8_t kRefused = 2;
  constexpr std::uint8_t kDone = 255;
  crypto::Identity root = crypto::Identity::from_seed(seed);
  const bool automatic = has_stored(k::kRootAuto) && (!own_list_ || active_count(*own_list_) < 2);
  if (std::optional<Bytes> stored = store_->get(k::kRoot)) {
    const bool same =
        stored->size() == 32 && std::equal(stored->begin(), stored->end(), seed.data());
    secure_wipe(stored->data(), stored->size());
    if (!automatic && !same) return kRefused;
  }
  std::optional<DeviceList> candidate;
  if (!automatic) {
    if (own_list_) {
      candidate = own_list_;
    } else if (const auto v = store_->get(k::kAccountList)) {
      if (auto l = DeviceList::decode(*v)) candidate = std::move(*l);
    }
  }
  std::optional<account::Account> acct;
  bool created = false;
  if (candidate && candidate->root_ed == root.public_key() && auth::verify_list(*candidate)) {
    auto resumed = account::Account::resume(std::move(root), *candidate, id());
    if (!resumed) return kRefused;
    acct = std::move(*resumed);
  } else {
    acct = account::Account::create(std::move(root), id());
    created = true;
  }
  if (automatic) {
    own_list_.reset();
    (void)store_->del(k::kAccountList);
    (void)store_->del(k::kRootAuto);
  }
  (void)store_->put(k::kRoot, seed.view());
  (void)store_->put(k::kAccountList, acct->list().encode());
  own_list_ = acct->list();
  account_ = std::move(acct);
  sync_direct_answers();
  if (created) start_own_rendezvous();
  return kDone;
}

// ---- Questions about the own devices ----

std::vector<Client::DeviceInfo> Client::devices() const {
  std::vector<DeviceInfo> out;
  if (!own_list_) return out;
  for (const Id32& d : own_list_->active) {
    DeviceInfo info{d, d == id(), contains(own_list_->revoked, d), {}};
    if (d == id()) {
      info.name = profile_name_;
    } else if (const auto n = t_.peer_names.find(d); n != t_.peer_names.end()) {
      info.name = n->second;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<Id32> Client::account_of(const Id32& device) const {
  if (const auto a = t_.device_accounts.find(device); a != t_.device_accounts.end()) {
    return a->second;
  }
  if (own_list_ && own_list_->is_active(device)) return own_list_->root_ed;
  return std::nullopt;
}

std::optional<Id32> Client::contact_account(const Id32& device) const {
  const auto a = t_.device_accounts.find(device);
  if (a == t_.device_accounts.end()) return std::nullopt;
  return a->second;
}

}  // namespace wxr
