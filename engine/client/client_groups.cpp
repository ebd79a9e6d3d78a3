// Groups at the client: creating and joining, own commits and their distribution,
// the records that recover from lost or concurrent commits, and the group
// messages members sign, hand over, apply, acknowledge and forward.
#include <algorithm>
#include <string_view>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/client_gpolicy.h"
#include "client/store_keys.h"
#include "keys/blake3.h"
#include "messaging/log.h"
#include "overlay/gossip.h"

namespace wxr {

namespace k = client::keys;
using client::Id16;
using client::Id32;

namespace {

constexpr std::uint64_t kAskLife = 600 * kSecond;
constexpr std::size_t kMaxAsks = 4095;
constexpr std::uint64_t kResyncFirst = 30 * kSecond;
constexpr std::uint64_t kResyncAgain = 300 * kSecond;
constexpr std::size_t kMaxBase = 3;
constexpr std::size_t kMaxInit = 131'072;
constexpr std::size_t kMaxHeld = 256;
constexpr int kMaxReplayPasses = 4;
constexpr std::size_t kMaxSeenPerGroup = 65'536;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::uint8_t kSuite = mls::kSuiteHybrid;

// The longest prefix of whole characters with at most 80 characters that still
// fits a group envelope's name field.
std::string cut_name(std::string_view name) {
  std::size_t chars = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool boundary = i == name.size() || (static_cast<std::uint8_t>(name[i]) & 0xC0) != 0x80;
    if (!boundary) continue;
    if (i > envelope::kMaxName) break;
    end = i;
    if (i == name.size() || chars == kMaxNameChars) break;
    ++chars;
  }
  return std::string(name.substr(0, end));
}

Bytes epoch_and_u32(std::uint64_t epoch, std::uint32_t v) {
  wire::Writer w;
  w.put_u64(epoch).put_u32(v);
  return std::move(w).finish();
}

bool contains(const std::vector<Id32>& keys, const Id32& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::vector<Id32> identities_of(const std::vector<mls::KeyPackage>& kps) {
  std::vector<Id32> out;
  for (const mls::KeyPackage& kp : kps) out.push_back(kp.identity_key);
  return out;
}

// Whether key equals one of the whole 32-byte chunks of record.
bool has_chunk(ByteView record, const ByteArray<32>& key) {
  for (std::size_t at = 0; at + 32 <= record.size(); at += 32) {
    if (std::equal(key.begin(), key.end(), record.begin() + static_cast<std::ptrdiff_t>(at))) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace client {
Id16 forward_id(const Id16& mid, const Id32& author) {
  return derived_id16("wxr/v1/fwd-id", mid, author);
}
}  // namespace client

// ---- Creating and joining ----

Id16 Client::create_group(std::string_view name) {
  Id16 gid{};
  random_(gid);
  mls::Group g = mls::Group::create_with_suite(gid, identity_, kSuite);
  const std::string kept = cut_name(name);
  (void)store_->put(k::key(k::kGroup, gid), g.save().view());
  (void)store_->put(k::key(k::kGroupName, gid), as_bytes(kept));
  t_.group_names[gid] = kept;
  t_.logs[gid].set_members({id()});
  t_.groups.insert_or_assign(gid, std::move(g));
  offer_group_to_own_devices(last_input_, gid);
  return gid;
}

void Client::offer_group_to_own_devices(std::uint64_t now, const Id16& gid) {
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return;
  const std::string name = group_name(gid).value_or("");
  for (const Id32& device : own_devices()) {
    if (g->second.leaf_of(device) || was_removed(gid, device)) continue;
    note_group_ask(now, gid, device);
    (void)send_envelope(device, Envelope{envelope::GroupInvite{gid, name}});
  }
}

void Client::note_group_ask(std::uint64_t now, const Id16& gid, const Id32& peer) {
  if (t_.group_asks.size() > kMaxAsks) {
    std::erase_if(t_.group_asks, [&](const auto& kv) { return kv.second < now; });
  }
  t_.group_asks[{gid, peer}] = now + kAskLife;
}

void Client::on_group_invite(std::uint64_t now, const Id32& sender,
                             const envelope::GroupInvite& invite) {
  if (t_.groups.contains(invite.conv)) return;
  if (!is_own_device(sender)) {
    const auto e = t_.expected_invitations.find(sender);
    if (e == t_.expected_invitations.end()) return;
    const bool expected = now <= e->second;
    t_.expected_invitations.erase(e);
    if (!expected) return;
  }
  (void)store_->del(k::key(k::kExpectFrom, sender));
  const auto pending = t_.pending_group_invites.find(invite.conv);
  const std::string name =
      pending != t_.pending_group_invites.end() ? pending->second : invite.name;
  mls::KeyPackageSecret secret = mls::KeyPackage::generate(identity_);
  (void)store_->put(k::key(k::kGroupKeyPackage, invite.conv), secret.encode().view());
  const Bytes package = secret.package.encode();
  t_.key_package_secrets.insert_or_assign(invite.conv, std::move(secret));
  t_.pending_group_invites[invite.conv] = name;
  (void)send_envelope(sender, Envelope{envelope::GroupKeyPackage{invite.conv, package}});
}

void Client::add_from_key_package(std::uint64_t now, const Id32& sender, const Id16& gid,
                                  ByteView bytes) {
  auto kp = mls::KeyPackage::decode(bytes);
  if (!kp || kp->identity_key != sender) return;
  // A KeyPackage serves one join: a second copy (a retransmission, a replay) would
  // replace the member's fresh leaf with the same key and cut it out of the group.
  if (has_chunk(store_->get(k::key(k::kGroupInit, gid)).value_or(Bytes{}), kp->x25519)) return;
  bool asked = false;
  if (const auto ask = t_.group_asks.find({gid, sender}); ask != t_.group_asks.end()) {
    asked = now <= ask->second;
    t_.group_asks.erase(ask);
  }
  const auto g = t_.groups.find(gid);
  const bool has_leaf = g != t_.groups.end() && g->second.leaf_of(sender).has_value();
  if (was_removed(gid, sender) && !has_leaf) return;
  if (g == t_.groups.end() || (!asked && !has_leaf)) return;
  // A member's new KeyPackage replaces its old leaf in the same commit.
  (void)own_commit(now, gid, {std::move(*kp)}, {sender});
}

void Client::join_from_welcome(std::uint64_t now, const Id16& gid, std::string_view name,
                               ByteView welcome) {
  if (t_.groups.contains(gid) && !t_.group_resyncs.contains(gid)) return;
  const auto w = mls::Welcome::decode(welcome);
  const auto secret = t_.key_package_secrets.find(gid);
  if (!w || secret == t_.key_package_secrets.end()) return;
  auto joined = mls::Group::join(*w, secret->second);
  if (!joined) return;
  t_.key_package_secrets.erase(secret);
  (void)store_->del(k::key(k::kGroupKeyPackage, gid));
  const std::string kept = cut_name(name);
  (void)store_->put(k::key(k::kGroupName, gid), as_bytes(kept));
  t_.group_names[gid] = kept;
  t_.pending_group_invites.erase(gid);
  t_.groups.insert_or_assign(gid, std::move(*joined));
  t_.group_resyncs.erase(gid);
  save_group(gid);
  queue(ClientEvent::GroupJoined{gid, kept});
  replay_held_group_messages(now);
  offer_group_to_own_devices(now, gid);
}

// ---- Own commits ----

bool Client::own_commit(std::uint64_t now, const Id16& gid, std::vector<mls::KeyPackage> adds,
                        std::vector<Id32> removes) {
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return false;
  std::vector<std::uint32_t> leaves;
  for (const Id32& key : removes) {
    if (const auto leaf = g->second.leaf_of(key)) leaves.push_back(*leaf);
  }
  const std::uint64_t epoch = g->second.epoch();
  const std::uint32_t own_leaf = g->second.own_leaf();
  // A failed commit may leave a group half-changed: commit on a copy, keep it on success.
  mls::Group next = g->second.clone();
  auto made = next.commit(adds, leaves);
  if (!made) return false;
  MessageId cmid{};
  random_(cmid);
  const Bytes gossip = sign_group_envelope(
      gid, Envelope::encode(Envelope{envelope::GroupCommit{gid, cmid, made->commit.encode()}}));
  // A commit no member could receive must not move this device to its epoch alone.
  if (gossip.empty()) return false;
  mls::Group base = std::exchange(g->second, std::move(next));

  note_group_inits(gid, adds);
  const std::vector<Id32> added = identities_of(adds);
  for (const Id32& key : removes) {
    if (!contains(added, key)) mark_removed(gid, key);
  }
  keep_base_group(gid, std::move(base));
  t_.last_commit[gid] = client::LastCommit{epoch, own_leaf, true, {adds, removes}};
  save_group(gid);

  const std::string name = group_name(gid).value_or("");
  for (std::size_t i = 0; i < std::min(adds.size(), made->welcomes.size()); ++i) {
    MessageId wmid{};
    random_(wmid);
    const Bytes env = Envelope::encode(
        Envelope{envelope::GroupWelcome{gid, wmid, name, made->welcomes[i].encode()}});
    (void)outbox_.enqueue(*store_, wmid, adds[i].identity_key, env);
    flush_outbox(now, adds[i].identity_key);
  }
  // Removed members learn the commit that removed them.
  const Bytes carrier = Envelope::encode(Envelope{envelope::GroupGossip{gossip}});
  for (const Id32& key : removes) {
    if (contains(added, key) || !t_.contacts.contains(key)) continue;
    (void)outbox_.enqueue(*store_, cmid, key, carrier);
    flush_outbox(now, key);
  }
  // Newcomers get their Welcome instead.
  gossip_to_members(now, gid, cmid, gossip, added);
  queue(ClientEvent::GroupChanged{gid});
  if (!adds.empty()) push_group_policy(now, gid);
  return true;
}

bool Client::update_group_path(std::uint64_t now, const Id16& gid) {
  return t_.groups.contains(gid) && own_commit(now, gid, {}, {});
}

bool Client::remove_group_member(std::uint64_t now, const Id16& gid, const Id32& member) {
  const auto g = t_.groups.find(gid);
  if (member == id() || g == t_.groups.end()) return false;
  const auto leaf = g->second.leaf_of(member);
  if (!leaf) return false;
  if (g->second.own_leaf() != 0) {
    const GroupPolicy p = group_policy(gid);
    if (p.admins.empty() || !contains(p.admins, id()) || contains(p.admins, member) || *leaf == 0) {
      return false;
    }
  }
  // Removing a person removes all of that person's devices.
  const auto account = t_.device_accounts.find(member);
  std::vector<Id32> keys;
  for (const auto& [l, key] : g->second.member_keys()) {
    if (key == id()) continue;
    const auto a = t_.device_accounts.find(key);
    const bool same_account = account != t_.device_accounts.end() &&
                              a != t_.device_accounts.end() && a->second == account->second;
    if (key == member || same_account) keys.push_back(key);
  }
  return own_commit(now, gid, {}, std::move(keys));
}

void Client::drop_group(const Id16& gid) {
  if (t_.groups.erase(gid) == 0) return;
  t_.base_groups.erase(gid);
  t_.last_commit.erase(gid);
  t_.group_seen.erase(gid);
  for (const std::string_view prefix : {k::kGroup, k::kGroupSend, k::kGroupBase, k::kGroupLast}) {
    (void)store_->del(k::key(prefix, gid));
  }
  const std::uint8_t left[] = {0x01};
  (void)store_->put(k::key(k::kGroupLeft, gid), left);
  queue(ClientEvent::GroupChanged{gid});
}

void Client::save_group(const Id16& gid) {
  if (const auto last = t_.last_commit.find(gid); last != t_.last_commit.end()) {
    (void)store_->put(k::key(k::kGroupLast, gid),
                      epoch_and_u32(last->second.epoch, last->second.leaf));
  }
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return;
  (void)store_->put(k::key(k::kGroup, gid), g->second.save().view());
  t_.logs[gid].set_members(group_members(gid));
}

// ---- Questions ----

std::optional<std::string> Client::group_name(const Id16& gid) const {
  const auto n = t_.group_names.find(gid);
  if (n == t_.group_names.end()) return std::nullopt;
  return n->second;
}

std::vector<Id32> Client::group_members(const Id16& gid) const {
  std::vector<Id32> out;
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return out;
  for (const auto& [leaf, key] : g->second.member_keys()) out.push_back(key);
  return out;
}

std::optional<std::pair<Secret<32>, std::uint64_t>> Client::group_exporter(const Id16& gid,
                                                                           ByteView context) const {
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return std::nullopt;
  const std::string_view label(reinterpret_cast<const char*>(context.data()), context.size());
  return std::pair{g->second.exporter(label), g->second.epoch()};
}

std::vector<Id16> Client::left_group_ids() const {
  std::vector<Id16> out;
  for (const std::string& key : store_->keys(k::kGroupLeft)) {
    const auto gid = client::bytes_from_hex<16>(std::string_view(key).substr(k::kGroupLeft.size()));
    if (gid && !t_.groups.contains(*gid)) out.push_back(*gid);
  }
  return out;
}

// ---- Records that recover from lost and concurrent commits ----

void Client::keep_base_group(const Id16& gid, mls::Group state) {
  (void)store_->put(k::key(k::kGroupBase, gid), state.save().view());
  std::vector<mls::Group>& list = t_.base_groups[gid];
  if (list.size() >= kMaxBase) list.erase(list.begin());
  list.push_back(std::move(state));
}

void Client::mark_removed(const Id16& gid, const Id32& member) {
  const std::uint8_t one[] = {0x01};
  (void)store_->put(k::group_removed(gid, member), one);
}

bool Client::was_removed(const Id16& gid, const Id32& member) const {
  return has_stored(k::group_removed(gid, member));
}

void Client::clear_group_removed(const Id16& gid, const Id32& member) {
  (void)store_->del(k::group_removed(gid, member));
}

void Client::note_group_inits(const Id16& gid, const std::vector<mls::KeyPackage>& adds) {
  if (adds.empty()) return;
  const std::string key = k::key(k::kGroupInit, gid);
  Bytes record = store_->get(key).value_or(Bytes{});
  for (const mls::KeyPackage& kp : adds) {
    if (!has_chunk(record, kp.x25519))
      record.insert(record.end(), kp.x25519.begin(), kp.x25519.end());
  }
  if (record.size() > kMaxInit) {
    record.erase(record.begin(), record.end() - static_cast<std::ptrdiff_t>(kMaxInit));
  }
  (void)store_->put(key, record);
}

bool Client::reused_key_package(const Id16& gid, const mls::Commit& commit) const {
  if (commit.sender == 0 || commit.adds.empty()) return false;
  const Bytes record = store_->get(k::key(k::kGroupInit, gid)).value_or(Bytes{});
  return std::any_of(commit.adds.begin(), commit.adds.end(),
                     [&](const mls::KeyPackage& kp) { return has_chunk(record, kp.x25519); });
}

void Client::note_group_resync(std::uint64_t now, const Id16& gid, const Id32& peer) {
  if (!t_.group_resyncs.contains(gid)) t_.group_resyncs[gid] = client::GroupResync{now, 0, peer};
}

void Client::resync_groups(std::uint64_t now) {
  std::vector<Id16> due;
  for (const auto& [gid, r] : t_.group_resyncs) {
    if (now >= r.first + kResyncFirst &&
        (r.last_request == 0 || now >= r.last_request + kResyncAgain)) {
      due.push_back(gid);
    }
  }
  for (const Id16& gid : due) {
    client::GroupResync& r = t_.group_resyncs.at(gid);
    r.last_request = now;
    if (!t_.groups.contains(gid)) {
      t_.group_resyncs.erase(gid);
      continue;
    }
    const Id32 peer = r.peer;
    mls::KeyPackageSecret secret = mls::KeyPackage::generate(identity_);
    (void)store_->put(k::key(k::kGroupKeyPackage, gid), secret.encode().view());
    const Bytes package = secret.package.encode();
    t_.key_package_secrets.insert_or_assign(gid, std::move(secret));
    (void)send_envelope(peer, Envelope{envelope::GroupKeyPackage{gid, package}});
  }
}

std::optional<std::uint64_t> Client::next_group_resync() const {
  std::optional<std::uint64_t> t;
  for (const auto& [gid, r] : t_.group_resyncs) {
    const std::uint64_t at = r.last_request == 0
                                 ? r.first + kResyncFirst
                                 : std::max(r.first + kResyncFirst, r.last_request + kResyncAgain);
    t = t ? std::min(*t, at) : at;
  }
  return t;
}

void Client::invite_to_group(std::uint64_t now, const Id32& peer, const Id16& psk_id) {
  const auto target = t_.invite_targets.find(psk_id);
  if (target == t_.invite_targets.end() || t_.lobby.contains(peer)) return;
  const Id16 gid = target->second;
  const bool multi = t_.multi_invites.contains(psk_id);
  if (was_removed(gid, peer) && multi) return;
  clear_group_removed(gid, peer);
  note_group_ask(now, gid, peer);
  (void)send_envelope(peer, Envelope{envelope::GroupInvite{gid, group_name(gid).value_or("")}});
  // A single-use invite invites once.
  if (!multi) t_.invite_targets.erase(target);
}

// ---- Sending ----

Bytes Client::sign_group_envelope(const Id16& gid, ByteView envelope) const {
  const gossip::Signed s = gossip::Signed::sign(identity_, gid, envelope);
  auto encoded = gossip::data_msg(s, 0).encode();
  return encoded ? std::move(*encoded) : Bytes{};
}

void Client::gossip_to_members(std::uint64_t now, const Id16& gid, const Id16& mid,
                               ByteView message, const std::vector<Id32>& skip) {
  const Bytes env =
      Envelope::encode(Envelope{envelope::GroupGossip{Bytes(message.begin(), message.end())}});
  for (const Id32& key : group_members(gid)) {
    if (key == id() || contains(skip, key) || !t_.contacts.contains(key)) continue;
    (void)outbox_.enqueue(*store_, mid, key, env);
    flush_outbox(now, key);
  }
}

std::optional<MessageId> Client::send_group(std::uint64_t now, const Id16& gid, ByteView body,
                                            bool logged) {
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return std::nullopt;
  const auto log = t_.logs.find(gid);
  if (logged && log == t_.logs.end()) return std::nullopt;
  auto app = g->second.encrypt(body);
  if (!app) return std::nullopt;
  // Written before sending, so no generation is used twice after a restart.
  (void)store_->put(k::key(k::kGroupSend, gid),
                    epoch_and_u32(g->second.epoch(), g->second.generation()));
  MessageId mid{};
  random_(mid);
  std::uint64_t counter = 0;
  if (log != t_.logs.end()) {
    counter = std::min(log->second.last_counter() + 1, ConversationLog::kMaxCounter);
    log->second.raise_counter(counter);
  }
  const std::uint64_t time_ms = now / 1000;
  if (logged) {
    const Entry entry{Bytes(body.begin(), body.end()), mid, id(), counter, time_ms};
    (void)log->second.append(entry);
    persist_entry(gid, log->second.members(), entry);
  }
  const Bytes gossip = sign_group_envelope(
      gid,
      Envelope::encode(Envelope{envelope::GroupApp{gid, mid, counter, time_ms, app->encode()}}));
  if (gossip.empty()) return std::nullopt;
  gossip_to_members(now, gid, mid, gossip, {});
  return mid;
}

bool Client::send_group_payload(std::uint64_t now, const Id16& gid, ByteView payload) {
  return send_group(now, gid, payload, false).has_value();
}

std::optional<MessageId> Client::send_group_message(std::uint64_t now, const Id16& gid,
                                                    ByteView body) {
  if (gpolicy::is_policy_body(body) || !group_body_allowed(gid, id(), body)) return std::nullopt;
  return send_group(now, gid, body, true);
}

// ---- Receiving ----

void Client::apply_group(std::uint64_t now, const Id32& peer, ByteView bytes) {
  const auto msg = gossip::Msg::decode(bytes);
  if (!msg) return;
  const auto signed_record = gossip::Signed::from_msg(*msg);
  if (!signed_record) return;
  const auto env = Envelope::decode(signed_record->bytes);
  if (!env) return;
  const auto* commit = std::get_if<envelope::GroupCommit>(&env->body);
  const auto* app = std::get_if<envelope::GroupApp>(&env->body);
  if (commit == nullptr && app == nullptr) return;
  const Id16 gid = commit ? commit->conv : app->conv;
  const MessageId mid = commit ? commit->message_id : app->message_id;
  if (gid != signed_record->group_id) return;
  const Id32 author = signed_record->public_key;

  GroupOutcome outcome = GroupOutcome::Held;
  if (t_.groups.contains(gid)) {
    outcome =
        commit ? apply_group_commit(now, gid, author, *commit) : apply_group_app(gid, author, *app);
  }
  if (outcome == GroupOutcome::Applied || outcome == GroupOutcome::Ignored) {
    acknowledge(peer, mid);
    // A forwarder queued its copy under the forward id; settle that item too.
    if (peer != author) acknowledge(peer, client::forward_id(mid, author));
  }
  if (outcome == GroupOutcome::Applied) {
    const auto& data = std::get<gossip::msg::Data>(msg->body);
    const std::uint16_t hop = data.hop == UINT16_MAX ? UINT16_MAX : data.hop + 1;
    if (auto fwd = gossip::Msg{gossip::msg::Data{data.id, hop, data.payload}}.encode()) {
      gossip_to_members(now, gid, client::forward_id(mid, author), *fwd, {peer, author});
    }
  }
  if (outcome == GroupOutcome::Held) hold_group_message(peer, bytes);
  std::vector<client::RecommitItem> again = std::exchange(t_.recommit_queue, {});
  for (client::RecommitItem& item : again) {
    (void)own_commit(now, item.group, std::move(item.proposal.adds),
                     std::move(item.proposal.removes));
  }
  if (commit && !replaying_ && !t_.held_group_messages.empty()) replay_held_group_messages(now);
}

Client::GroupOutcome Client::apply_group_app(const Id16& gid, const Id32& author,
                                             const envelope::GroupApp& app) {
  if (const auto log = t_.logs.find(gid);
      log != t_.logs.end() && log->second.seen(app.message_id, author)) {
    return GroupOutcome::Ignored;
  }
  const auto m = mls::AppMessage::decode(app.message);
  if (!m) return GroupOutcome::Rejected;
  const mls::Group& current = t_.groups.at(gid);
  if (m->epoch > current.epoch()) return GroupOutcome::Held;
  const mls::Group* state = &current;
  if (m->epoch < current.epoch()) {
    state = nullptr;
    for (const mls::Group& b : t_.base_groups[gid]) {
      if (b.epoch() == m->epoch) state = &b;
    }
    if (state == nullptr) return GroupOutcome::Rejected;
    // A late message counts only while its author is still a member.
    if (!current.leaf_of(author)) return GroupOutcome::Rejected;
  }
  // The MLS sender must be the signer, whatever the signature says.
  if (gpolicy::member_at(*state, m->sender) != author) return GroupOutcome::Rejected;
  auto plain = state->decrypt(*m);
  if (!plain) return GroupOutcome::Rejected;
  // The same message under another id or another encoding of its length is taken once.
  std::set<client::GroupMsgPos>& seen = t_.group_seen[gid];
  if (seen.size() >= kMaxSeenPerGroup) seen.clear();
  if (!seen.emplace(m->epoch, m->sender, m->generation).second) return GroupOutcome::Ignored;

  if (gpolicy::is_policy_body(*plain)) {
    return apply_policy_update(gid, author, *plain) ? GroupOutcome::Applied : GroupOutcome::Ignored;
  }
  if (is_blocked(author) || !group_body_allowed(gid, author, *plain)) return GroupOutcome::Ignored;
  ConversationLog& log = t_.logs[gid];
  const Entry entry{*plain, app.message_id, author, app.counter, app.time_ms};
  if (!log.append(entry)) return GroupOutcome::Ignored;
  persist_entry(gid, group_members(gid), entry);
  queue(ClientEvent::Message{gid, author, app.message_id, std::move(*plain)});
  return GroupOutcome::Applied;
}

Client::GroupOutcome Client::apply_group_commit(std::uint64_t now, const Id16& gid,
                                                const Id32& author,
                                                const envelope::GroupCommit& gc) {
  const auto c = mls::Commit::decode(gc.commit);
  if (!c) return GroupOutcome::Rejected;
  const std::uint64_t epoch = t_.groups.at(gid).epoch();
  if (c->epoch > epoch) {
    note_group_resync(now, gid, author);
    return GroupOutcome::Held;
  }
  if (c->epoch == epoch) return apply_current_commit(now, gid, author, *c);
  return apply_racing_commit(gid, author, *c);
}

Client::GroupOutcome Client::apply_current_commit(std::uint64_t now, const Id16& gid,
                                                  const Id32& author, const mls::Commit& c) {
  mls::Group& g = t_.groups.at(gid);
  if (!commit_acceptable(gid, g, author, c)) return GroupOutcome::Rejected;
  std::vector<Id32> removed;
  for (const std::uint32_t leaf : c.removes) {
    if (const auto key = gpolicy::member_at(g, leaf)) removed.push_back(*key);
  }
  const bool removes_me = contains(removed, id());
  mls::Group before = g.clone();
  if (!g.process(c)) {
    if (removes_me) {
      drop_group(gid);
      return GroupOutcome::Ignored;
    }
    const auto last = t_.last_commit.find(gid);
    if (last == t_.last_commit.end() || last->second.epoch + 1 != c.epoch) {
      return GroupOutcome::Rejected;
    }
    note_group_resync(now, gid, author);
    return GroupOutcome::Held;
  }
  const std::vector<Id32> added = identities_of(c.adds);
  for (const Id32& key : removed) {
    if (!contains(added, key)) mark_removed(gid, key);
  }
  note_group_inits(gid, c.adds);
  t_.group_resyncs.erase(gid);
  keep_base_group(gid, std::move(before));
  t_.last_commit[gid] = client::LastCommit{c.epoch, c.sender, false, {}};
  save_group(gid);
  queue(ClientEvent::GroupChanged{gid});
  if (!c.adds.empty()) push_group_policy(now, gid);
  return GroupOutcome::Applied;
}

// Two members committed on the same epoch: every member ends on the commit of the
// lower committer leaf, and a lost own proposal is committed again.
Client::GroupOutcome Client::apply_racing_commit(const Id16& gid, const Id32& author,
                                                 const mls::Commit& c) {
  const auto last = t_.last_commit.find(gid);
  const auto bases = t_.base_groups.find(gid);
  if (last == t_.last_commit.end() || last->second.epoch != c.epoch ||
      t_.groups.at(gid).epoch() != c.epoch + 1 || c.sender >= last->second.leaf ||
      bases == t_.base_groups.end() || bases->second.empty() ||
      bases->second.back().epoch() != c.epoch) {
    return GroupOutcome::Ignored;
  }
  mls::Group rolled = bases->second.back().clone();
  if (!commit_acceptable(gid, rolled, author, c)) return GroupOutcome::Rejected;
  const bool removes_me =
      std::find(c.removes.begin(), c.removes.end(), rolled.own_leaf()) != c.removes.end();
  if (!rolled.process(c)) {
    if (!removes_me) return GroupOutcome::Rejected;
    drop_group(gid);
    return GroupOutcome::Ignored;
  }
  client::LastCommit replaced =
      std::exchange(last->second, client::LastCommit{c.epoch, c.sender, false, {}});
  if (replaced.pending) t_.recommit_queue.push_back({gid, std::move(replaced.proposal)});
  t_.groups.insert_or_assign(gid, std::move(rolled));
  save_group(gid);
  queue(ClientEvent::GroupChanged{gid});
  return GroupOutcome::Applied;
}

bool Client::commit_acceptable(const Id16& gid, const mls::Group& state, const Id32& author,
                               const mls::Commit& c) const {
  return gpolicy::member_at(state, c.sender) == author &&
         gpolicy::commit_allowed(state, c, group_policy(gid).admins) && !reused_key_package(gid, c);
}

void Client::hold_group_message(const Id32& peer, ByteView bytes) {
  // Unacknowledged copies come again with every retry; one of them is enough.
  auto& held = t_.held_group_messages;
  const bool known = std::any_of(held.begin(), held.end(), [&](const auto& h) {
    return std::equal(h.second.begin(), h.second.end(), bytes.begin(), bytes.end());
  });
  if (known) return;
  if (held.size() >= kMaxHeld) held.pop_front();
  held.emplace_back(peer, Bytes(bytes.begin(), bytes.end()));
}

void Client::replay_held_group_messages(std::uint64_t now) {
  const bool was_replaying = std::exchange(replaying_, true);
  for (int pass = 0; pass < kMaxReplayPasses; ++pass) {
    std::deque<std::pair<Id32, Bytes>> list = std::exchange(t_.held_group_messages, {});
    if (list.empty()) break;
    const std::size_t before = list.size();
    for (const auto& [peer, bytes] : list) apply_group(now, peer, bytes);
    if (t_.held_group_messages.size() >= before) break;
  }
  if (t_.held_group_messages.size() > kMaxHeld) t_.held_group_messages.resize(kMaxHeld);
  replaying_ = was_replaying;
}

}  // namespace wxr
