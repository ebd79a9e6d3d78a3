// Device lists at the client: contacts' lists and the accounts they name, the
// own list every area reads, and cutting off a revoked contact device. The own
// account that decides the own list is an area of its own (account.h).
#include <algorithm>

#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using account::DeviceList;
using client::Id32;

namespace {

bool contains(const std::vector<Id32>& ids, const Id32& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Every device a list names, active and revoked.
std::vector<Id32> named_devices(const DeviceList& l) {
  std::vector<Id32> out = l.active;
  out.insert(out.end(), l.revoked.begin(), l.revoked.end());
  return out;
}

}  // namespace

// ---- Received lists ----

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
  reach().sync_direct_answers();  // an own device always has consent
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
