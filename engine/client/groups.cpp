// Groups at the client: creating and joining, own commits and their distribution,
// the records that recover from lost or concurrent commits, and the group
// messages members sign, hand over, apply, acknowledge and forward.
#include "client/groups.h"

#include <algorithm>
#include <string_view>

#include "base/time_units.h"
#include "client/client.h"
#include "client/client_gpolicy.h"
#include "client/derive.h"
#include "client/records.h"
#include "client/store_keys.h"
#include "keys/blake3.h"
#include "messaging/log.h"
#include "overlay/gossip.h"

namespace wxr {

namespace k = client::keys;
using client::GroupMsgPos;
using client::GroupResync;
using client::Groups;
using client::Id16;
using client::Id32;
using client::LastCommit;
using client::RecommitItem;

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

Id16 Groups::create_group(std::string_view name) {
  Id16 gid{};
  ctx_.random(gid);
  mls::Group g = mls::Group::create_with_suite(gid, ctx_.identity(), kSuite);
  const std::string kept = cut_name(name);
  (void)ctx_.store().put(k::key(k::kGroup, gid), g.save().view());
  (void)ctx_.store().put(k::key(k::kGroupName, gid), as_bytes(kept));
  t_.group_names[gid] = kept;
  ctx_.client().conversation_log(gid).set_members({ctx_.id()});
  t_.groups.insert_or_assign(gid, std::move(g));
  offer_group_to_own_devices(ctx_.last_input(), gid);
  return gid;
}

void Groups::offer_group_to_own_devices(std::uint64_t now, const Id16& gid) {
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return;
  const std::string name = group_name(gid).value_or("");
  for (const Id32& device : ctx_.client().own_devices()) {
    if (g->second.leaf_of(device) || was_removed(gid, device)) continue;
    note_group_ask(now, gid, device);
    (void)ctx_.client().send_envelope(device, Envelope{envelope::GroupInvite{gid, name}});
  }
}

void Groups::note_group_ask(std::uint64_t now, const Id16& gid, const Id32& peer) {
  if (t_.group_asks.size() > kMaxAsks) {
    std::erase_if(t_.group_asks, [&](const auto& kv) { return kv.second < now; });
  }
  t_.group_asks[{gid, peer}] = now + kAskLife;
}

void Groups::on_group_invite(std::uint64_t now, const Id32& sender,
                             const envelope::GroupInvite& invite) {
  if (t_.groups.contains(invite.conv)) return;
  if (!ctx_.client().is_own_device(sender)) {
    if (!ctx_.client().invites().take_expected_invitation(now, sender)) return;
  }
  (void)ctx_.store().del(k::key(k::kExpectFrom, sender));
  const auto pending = t_.pending_group_invites.find(invite.conv);
  const std::string name =
      pending != t_.pending_group_invites.end() ? pending->second : invite.name;
  mls::KeyPackageSecret secret = mls::KeyPackage::generate(ctx_.identity());
  (void)ctx_.store().put(k::key(k::kGroupKeyPackage, invite.conv), secret.encode().view());
  const Bytes package = secret.package.encode();
  t_.key_package_secrets.insert_or_assign(invite.conv, std::move(secret));
  t_.pending_group_invites[invite.conv] = name;
  (void)ctx_.client().send_envelope(sender,
                                    Envelope{envelope::GroupKeyPackage{invite.conv, package}});
}

void Groups::add_from_key_package(std::uint64_t now, const Id32& sender, const Id16& gid,
                                  ByteView bytes) {
  auto kp = mls::KeyPackage::decode(bytes);
  if (!kp || kp->identity_key != sender) return;
  // A KeyPackage serves one join: a second copy (a retransmission, a replay) would
  // replace the member's fresh leaf with the same key and cut it out of the group.
  if (has_chunk(ctx_.store().get(k::key(k::kGroupInit, gid)).value_or(Bytes{}), kp->x25519)) return;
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

void Groups::join_from_welcome(std::uint64_t now, const Id16& gid, std::string_view name,
                               ByteView welcome) {
  if (t_.groups.contains(gid) && !t_.group_resyncs.contains(gid)) return;
  const auto w = mls::Welcome::decode(welcome);
  const auto secret = t_.key_package_secrets.find(gid);
  if (!w || secret == t_.key_package_secrets.end()) return;
  auto joined = mls::Group::join(*w, secret->second);
  if (!joined) return;
  t_.key_package_secrets.erase(secret);
  (void)ctx_.store().del(k::key(k::kGroupKeyPackage, gid));
  const std::string kept = cut_name(name);
  (void)ctx_.store().put(k::key(k::kGroupName, gid), as_bytes(kept));
  t_.group_names[gid] = kept;
  t_.pending_group_invites.erase(gid);
  t_.groups.insert_or_assign(gid, std::move(*joined));
  t_.group_resyncs.erase(gid);
  save_group(gid);
  ctx_.queue(ClientEvent::GroupJoined{gid, kept});
  replay_held_group_messages(now);
  offer_group_to_own_devices(now, gid);
}

// ---- Own commits ----

bool Groups::own_commit(std::uint64_t now, const Id16& gid, std::vector<mls::KeyPackage> adds,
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
  ctx_.random(cmid);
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
  t_.last_commit[gid] = LastCommit{epoch, own_leaf, true, {adds, removes}};
  save_group(gid);

  const std::string name = group_name(gid).value_or("");
  for (std::size_t i = 0; i < std::min(adds.size(), made->welcomes.size()); ++i) {
    MessageId wmid{};
    ctx_.random(wmid);
    const Bytes env = Envelope::encode(
        Envelope{envelope::GroupWelcome{gid, wmid, name, made->welcomes[i].encode()}});
    (void)ctx_.outbox().enqueue(ctx_.store(), wmid, adds[i].identity_key, env);
    ctx_.client().flush_outbox(now, adds[i].identity_key);
  }
  // Removed members learn the commit that removed them.
  const Bytes carrier = Envelope::encode(Envelope{envelope::GroupGossip{gossip}});
  for (const Id32& key : removes) {
    if (contains(added, key) || !ctx_.client().is_contact(key)) continue;
    (void)ctx_.outbox().enqueue(ctx_.store(), cmid, key, carrier);
    ctx_.client().flush_outbox(now, key);
  }
  // Newcomers get their Welcome instead.
  gossip_to_members(now, gid, cmid, gossip, added);
  ctx_.queue(ClientEvent::GroupChanged{gid});
  if (!adds.empty()) push_group_policy(now, gid);
  return true;
}

bool Groups::update_group_path(std::uint64_t now, const Id16& gid) {
  return t_.groups.contains(gid) && own_commit(now, gid, {}, {});
}

bool Groups::remove_group_member(std::uint64_t now, const Id16& gid, const Id32& member) {
  const auto g = t_.groups.find(gid);
  if (member == ctx_.id() || g == t_.groups.end()) return false;
  const auto leaf = g->second.leaf_of(member);
  if (!leaf) return false;
  if (g->second.own_leaf() != 0) {
    const GroupPolicy p = group_policy(gid);
    if (p.admins.empty() || !contains(p.admins, ctx_.id()) || contains(p.admins, member) ||
        *leaf == 0) {
      return false;
    }
  }
  // Removing a person removes all of that person's devices.
  const std::optional<Id32> account = ctx_.client().contact_account(member);
  std::vector<Id32> keys;
  for (const auto& [l, key] : g->second.member_keys()) {
    if (key == ctx_.id()) continue;
    const bool same_account = account && ctx_.client().contact_account(key) == account;
    if (key == member || same_account) keys.push_back(key);
  }
  return own_commit(now, gid, {}, std::move(keys));
}

void Groups::drop_group(const Id16& gid) {
  if (t_.groups.erase(gid) == 0) return;
  t_.base_groups.erase(gid);
  t_.last_commit.erase(gid);
  t_.group_seen.erase(gid);
  for (const std::string_view prefix : {k::kGroup, k::kGroupSend, k::kGroupBase, k::kGroupLast}) {
    (void)ctx_.store().del(k::key(prefix, gid));
  }
  const std::uint8_t left[] = {0x01};
  (void)ctx_.store().put(k::key(k::kGroupLeft, gid), left);
  ctx_.queue(ClientEvent::GroupChanged{gid});
}

void Groups::save_group(const Id16& gid) {
  if (const auto last = t_.last_commit.find(gid); last != t_.last_commit.end()) {
    (void)ctx_.store().put(k::key(k::kGroupLast, gid),
                           epoch_and_u32(last->second.epoch, last->second.leaf));
  }
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return;
  (void)ctx_.store().put(k::key(k::kGroup, gid), g->second.save().view());
  ctx_.client().conversation_log(gid).set_members(group_members(gid));
}

// ---- Questions ----

bool Groups::has_leaf(const Id16& gid, const Id32& key) const {
  const auto g = t_.groups.find(gid);
  return g != t_.groups.end() && g->second.leaf_of(key).has_value();
}

std::optional<std::string> Groups::group_name(const Id16& gid) const {
  const auto n = t_.group_names.find(gid);
  if (n == t_.group_names.end()) return std::nullopt;
  return n->second;
}

std::vector<Id32> Groups::group_members(const Id16& gid) const {
  std::vector<Id32> out;
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return out;
  for (const auto& [leaf, key] : g->second.member_keys()) out.push_back(key);
  return out;
}

std::optional<std::pair<Secret<32>, std::uint64_t>> Groups::group_exporter(const Id16& gid,
                                                                           ByteView context) const {
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return std::nullopt;
  const std::string_view label(reinterpret_cast<const char*>(context.data()), context.size());
  return std::pair{g->second.exporter(label), g->second.epoch()};
}

std::vector<Id16> Groups::left_group_ids() const {
  std::vector<Id16> out;
  for (const std::string& key : ctx_.store().keys(k::kGroupLeft)) {
    const auto gid = client::bytes_from_hex<16>(std::string_view(key).substr(k::kGroupLeft.size()));
    if (gid && !t_.groups.contains(*gid)) out.push_back(*gid);
  }
  return out;
}

// ---- Records that recover from lost and concurrent commits ----

void Groups::keep_base_group(const Id16& gid, mls::Group state) {
  (void)ctx_.store().put(k::key(k::kGroupBase, gid), state.save().view());
  std::vector<mls::Group>& list = t_.base_groups[gid];
  if (list.size() >= kMaxBase) list.erase(list.begin());
  list.push_back(std::move(state));
}

void Groups::mark_removed(const Id16& gid, const Id32& member) {
  const std::uint8_t one[] = {0x01};
  (void)ctx_.store().put(k::group_removed(gid, member), one);
}

bool Groups::was_removed(const Id16& gid, const Id32& member) const {
  return client::has_record(ctx_.store(), k::group_removed(gid, member));
}

void Groups::clear_group_removed(const Id16& gid, const Id32& member) {
  (void)ctx_.store().del(k::group_removed(gid, member));
}

void Groups::note_group_inits(const Id16& gid, const std::vector<mls::KeyPackage>& adds) {
  if (adds.empty()) return;
  const std::string key = k::key(k::kGroupInit, gid);
  Bytes record = ctx_.store().get(key).value_or(Bytes{});
  for (const mls::KeyPackage& kp : adds) {
    if (!has_chunk(record, kp.x25519))
      record.insert(record.end(), kp.x25519.begin(), kp.x25519.end());
  }
  if (record.size() > kMaxInit) {
    record.erase(record.begin(), record.end() - static_cast<std::ptrdiff_t>(kMaxInit));
  }
  (void)ctx_.store().put(key, record);
}

bool Groups::reused_key_package(const Id16& gid, const mls::Commit& commit) const {
  if (commit.sender == 0 || commit.adds.empty()) return false;
  const Bytes record = ctx_.store().get(k::key(k::kGroupInit, gid)).value_or(Bytes{});
  return std::any_of(commit.adds.begin(), commit.adds.end(),
                     [&](const mls::KeyPackage& kp) { return has_chunk(record, kp.x25519); });
}

void Groups::note_group_resync(std::uint64_t now, const Id16& gid, const Id32& peer) {
  if (!t_.group_resyncs.contains(gid)) t_.group_resyncs[gid] = GroupResync{now, 0, peer};
}

void Groups::resync_groups(std::uint64_t now) {
  std::vector<Id16> due;
  for (const auto& [gid, r] : t_.group_resyncs) {
    if (now >= r.first + kResyncFirst &&
        (r.last_request == 0 || now >= r.last_request + kResyncAgain)) {
      due.push_back(gid);
    }
  }
  for (const Id16& gid : due) {
    GroupResync& r = t_.group_resyncs.at(gid);
    r.last_request = now;
    if (!t_.groups.contains(gid)) {
      t_.group_resyncs.erase(gid);
      continue;
    }
    const Id32 peer = r.peer;
    mls::KeyPackageSecret secret = mls::KeyPackage::generate(ctx_.identity());
    (void)ctx_.store().put(k::key(k::kGroupKeyPackage, gid), secret.encode().view());
    const Bytes package = secret.package.encode();
    t_.key_package_secrets.insert_or_assign(gid, std::move(secret));
    (void)ctx_.client().send_envelope(peer, Envelope{envelope::GroupKeyPackage{gid, package}});
  }
}

std::optional<std::uint64_t> Groups::next_group_resync() const {
  std::optional<std::uint64_t> t;
  for (const auto& [gid, r] : t_.group_resyncs) {
    const std::uint64_t at = r.last_request == 0
                                 ? r.first + kResyncFirst
                                 : std::max(r.first + kResyncFirst, r.last_request + kResyncAgain);
    t = t ? std::min(*t, at) : at;
  }
  return t;
}

// ---- Sending ----

Bytes Groups::sign_group_envelope(const Id16& gid, ByteView envelope) const {
  const gossip::Signed s = gossip::Signed::sign(ctx_.identity(), gid, envelope);
  auto encoded = gossip::data_msg(s, 0).encode();
  return encoded ? std::move(*encoded) : Bytes{};
}

void Groups::gossip_to_members(std::uint64_t now, const Id16& gid, const Id16& mid,
                               ByteView message, const std::vector<Id32>& skip) {
  const Bytes env =
      Envelope::encode(Envelope{envelope::GroupGossip{Bytes(message.begin(), message.end())}});
  for (const Id32& key : group_members(gid)) {
    if (key == ctx_.id() || contains(skip, key) || !ctx_.client().is_contact(key)) continue;
    (void)ctx_.outbox().enqueue(ctx_.store(), mid, key, env);
    ctx_.client().flush_outbox(now, key);
  }
}

std::optional<MessageId> Groups::send_group(std::uint64_t now, const Id16& gid, ByteView body,
                                            bool logged) {
  const auto g = t_.groups.find(gid);
  if (g == t_.groups.end()) return std::nullopt;
  ConversationLog* log = ctx_.client().find_log(gid);
  if (logged && log == nullptr) return std::nullopt;
  auto app = g->second.encrypt(body);
  if (!app) return std::nullopt;
  // Written before sending, so no generation is used twice after a restart.
  (void)ctx_.store().put(k::key(k::kGroupSend, gid),
                         epoch_and_u32(g->second.epoch(), g->second.generation()));
  MessageId mid{};
  ctx_.random(mid);
  std::uint64_t counter = 0;
  if (log != nullptr) {
    counter = std::min(log->last_counter() + 1, ConversationLog::kMaxCounter);
    log->raise_counter(counter);
  }
  const std::uint64_t time_ms = now / 1000;
  if (logged) {
    const Entry entry{Bytes(body.begin(), body.end()), mid, ctx_.id(), counter, time_ms};
    (void)log->append(entry);
    ctx_.client().persist_entry(gid, log->members(), entry);
  }
  const Bytes gossip = sign_group_envelope(
      gid,
      Envelope::encode(Envelope{envelope::GroupApp{gid, mid, counter, time_ms, app->encode()}}));
  if (gossip.empty()) return std::nullopt;
  gossip_to_members(now, gid, mid, gossip, {});
  return mid;
}

bool Groups::send_group_payload(std::uint64_t now, const Id16& gid, ByteView payload) {
  return send_group(now, gid, payload, false).has_value();
}

std::optional<MessageId> Groups::send_group_message(std::uint64_t now, const Id16& gid,
                                                    ByteView body) {
  if (gpolicy::is_policy_body(body) || !group_body_allowed(gid, ctx_.id(), body))
    return std::nullopt;
  return send_group(now, gid, body, true);
}

// ---- Receiving ----

void Groups::apply_group(std::uint64_t now, const Id32& peer, ByteView bytes) {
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

  Outcome outcome = Outcome::Held;
  if (t_.groups.contains(gid)) {
    outcome =
        commit ? apply_group_commit(now, gid, author, *commit) : apply_group_app(gid, author, *app);
  }
  if (outcome == Outcome::Applied || outcome == Outcome::Ignored) {
    ctx_.client().acknowledge(peer, mid);
    // A forwarder queued its copy under the forward id; settle that item too.
    if (peer != author) ctx_.client().acknowledge(peer, client::forward_id(mid, author));
  }
  if (outcome == Outcome::Applied) {
    const auto& data = std::get<gossip::msg::Data>(msg->body);
    const std::uint16_t hop = data.hop == UINT16_MAX ? UINT16_MAX : data.hop + 1;
    if (auto fwd = gossip::Msg{gossip::msg::Data{data.id, hop, data.payload}}.encode()) {
      gossip_to_members(now, gid, client::forward_id(mid, author), *fwd, {peer, author});
    }
  }
  if (outcome == Outcome::Held) hold_group_message(peer, bytes);
  std::vector<RecommitItem> again = std::exchange(t_.recommit_queue, {});
  for (RecommitItem& item : again) {
    (void)own_commit(now, item.group, std::move(item.proposal.adds),
                     std::move(item.proposal.removes));
  }
  if (commit && !replaying_ && !t_.held_group_messages.empty()) replay_held_group_messages(now);
}

Groups::Outcome Groups::apply_group_app(const Id16& gid, const Id32& author,
                                        const envelope::GroupApp& app) {
  if (const ConversationLog* log = ctx_.client().find_log(gid);
      log != nullptr && log->seen(app.message_id, author)) {
    return Outcome::Ignored;
  }
  const auto m = mls::AppMessage::decode(app.message);
  if (!m) return Outcome::Rejected;
  const mls::Group& current = t_.groups.at(gid);
  if (m->epoch > current.epoch()) return Outcome::Held;
  const mls::Group* state = &current;
  if (m->epoch < current.epoch()) {
    state = nullptr;
    for (const mls::Group& b : t_.base_groups[gid]) {
      if (b.epoch() == m->epoch) state = &b;
    }
    if (state == nullptr) return Outcome::Rejected;
    // A late message counts only while its author is still a member.
    if (!current.leaf_of(author)) return Outcome::Rejected;
  }
  // The MLS sender must be the signer, whatever the signature says.
  if (gpolicy::member_at(*state, m->sender) != author) return Outcome::Rejected;
  auto plain = state->decrypt(*m);
  if (!plain) return Outcome::Rejected;
  // The same message under another id or another encoding of its length is taken once.
  std::set<GroupMsgPos>& seen = t_.group_seen[gid];
  if (seen.size() >= kMaxSeenPerGroup) seen.clear();
  if (!seen.emplace(m->epoch, m->sender, m->generation).second) return Outcome::Ignored;

  if (gpolicy::is_policy_body(*plain)) {
    return apply_policy_update(gid, author, *plain) ? Outcome::Applied : Outcome::Ignored;
  }
  if (ctx_.client().is_blocked(author) || !group_body_allowed(gid, author, *plain))
    return Outcome::Ignored;
  ConversationLog& log = ctx_.client().conversation_log(gid);
  const Entry entry{*plain, app.message_id, author, app.counter, app.time_ms};
  if (!log.append(entry)) return Outcome::Ignored;
  ctx_.client().persist_entry(gid, group_members(gid), entry);
  ctx_.queue(ClientEvent::Message{gid, author, app.message_id, std::move(*plain)});
  return Outcome::Applied;
}

Groups::Outcome Groups::apply_group_commit(std::uint64_t now, const Id16& gid, const Id32& author,
                                           const envelope::GroupCommit& gc) {
  const auto c = mls::Commit::decode(gc.commit);
  if (!c) return Outcome::Rejected;
  const std::uint64_t epoch = t_.groups.at(gid).epoch();
  if (c->epoch > epoch) {
    note_group_resync(now, gid, author);
    return Outcome::Held;
  }
  if (c->epoch == epoch) return apply_current_commit(now, gid, author, *c);
  return apply_racing_commit(gid, author, *c);
}

Groups::Outcome Groups::apply_current_commit(std::uint64_t now, const Id16& gid, const Id32& author,
                                             const mls::Commit& c) {
  mls::Group& g = t_.groups.at(gid);
  if (!commit_acceptable(gid, g, author, c)) return Outcome::Rejected;
  std::vector<Id32> removed;
  for (const std::uint32_t leaf : c.removes) {
    if (const auto key = gpolicy::member_at(g, leaf)) removed.push_back(*key);
  }
  const bool removes_me = contains(removed, ctx_.id());
  mls::Group before = g.clone();
  if (!g.process(c)) {
    if (removes_me) {
      drop_group(gid);
      return Outcome::Ignored;
    }
    const auto last = t_.last_commit.find(gid);
    if (last == t_.last_commit.end() || last->second.epoch + 1 != c.epoch) {
      return Outcome::Rejected;
    }
    note_group_resync(now, gid, author);
    return Outcome::Held;
  }
  const std::vector<Id32> added = identities_of(c.adds);
  for (const Id32& key : removed) {
    if (!contains(added, key)) mark_removed(gid, key);
  }
  note_group_inits(gid, c.adds);
  t_.group_resyncs.erase(gid);
  keep_base_group(gid, std::move(before));
  t_.last_commit[gid] = LastCommit{c.epoch, c.sender, false, {}};
  save_group(gid);
  ctx_.queue(ClientEvent::GroupChanged{gid});
  if (!c.adds.empty()) push_group_policy(now, gid);
  return Outcome::Applied;
}

// Two members committed on the same epoch: every member ends on the commit of the
// lower committer leaf, and a lost own proposal is committed again.
Groups::Outcome Groups::apply_racing_commit(const Id16& gid, const Id32& author,
                                            const mls::Commit& c) {
  const auto last = t_.last_commit.find(gid);
  const auto bases = t_.base_groups.find(gid);
  if (last == t_.last_commit.end() || last->second.epoch != c.epoch ||
      t_.groups.at(gid).epoch() != c.epoch + 1 || c.sender >= last->second.leaf ||
      bases == t_.base_groups.end() || bases->second.empty() ||
      bases->second.back().epoch() != c.epoch) {
    return Outcome::Ignored;
  }
  mls::Group rolled = bases->second.back().clone();
  if (!commit_acceptable(gid, rolled, author, c)) return Outcome::Rejected;
  const bool removes_me =
      std::find(c.removes.begin(), c.removes.end(), rolled.own_leaf()) != c.removes.end();
  if (!rolled.process(c)) {
    if (!removes_me) return Outcome::Rejected;
    drop_group(gid);
    return Outcome::Ignored;
  }
  LastCommit replaced = std::exchange(last->second, LastCommit{c.epoch, c.sender, false, {}});
  if (replaced.pending) t_.recommit_queue.push_back({gid, std::move(replaced.proposal)});
  t_.groups.insert_or_assign(gid, std::move(rolled));
  save_group(gid);
  ctx_.queue(ClientEvent::GroupChanged{gid});
  return Outcome::Applied;
}

bool Groups::commit_acceptable(const Id16& gid, const mls::Group& state, const Id32& author,
                               const mls::Commit& c) const {
  return gpolicy::member_at(state, c.sender) == author &&
         gpolicy::commit_allowed(state, c, group_policy(gid).admins) && !reused_key_package(gid, c);
}

void Groups::hold_group_message(const Id32& peer, ByteView bytes) {
  // Unacknowledged copies come again with every retry; one of them is enough.
  auto& held = t_.held_group_messages;
  const bool known = std::any_of(held.begin(), held.end(), [&](const auto& h) {
    return std::equal(h.second.begin(), h.second.end(), bytes.begin(), bytes.end());
  });
  if (known) return;
  if (held.size() >= kMaxHeld) held.pop_front();
  held.emplace_back(peer, Bytes(bytes.begin(), bytes.end()));
}

void Groups::replay_held_group_messages(std::uint64_t now) {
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

// ---- Leaving, loading, tests ----

void Groups::leave_group(const Id16& gid) {
  drop_group(gid);
  const std::uint8_t left[] = {0x01};
  if (!ctx_.store().get(k::key(k::kGroupLeft, gid)))
    (void)ctx_.store().put(k::key(k::kGroupLeft, gid), left);
}

void Groups::load() {
  const Store& store = ctx_.store();
  client::for_each_id<16>(store, k::kGroup, [&](const Id16& g, const Bytes& v) {
    auto group = mls::Group::load(v);
    if (!group) return;
    if (const auto send = store.get(k::key(k::kGroupSend, g));
        send && send->size() >= 12 && client::be64(*send, 0) == group->epoch()) {
      group->raise_generation(client::be32(*send, 8));
    }
    if (const auto base = store.get(k::key(k::kGroupBase, g))) {
      if (auto b = mls::Group::load(*base)) {
        std::vector<mls::Group> states;
        states.push_back(std::move(*b));
        t_.base_groups.insert_or_assign(g, std::move(states));
      }
    }
    if (const auto last = store.get(k::key(k::kGroupLast, g)); last && last->size() >= 12) {
      t_.last_commit[g] = LastCommit{client::be64(*last, 0), client::be32(*last, 8), false, {}};
    }
    std::vector<Identity32> members;
    for (const auto& [leaf, key] : group->member_keys()) members.push_back(key);
    ctx_.client().conversation_log(g).set_members(std::move(members));
    t_.groups.insert_or_assign(g, std::move(*group));
  });
  client::for_each_id<16>(store, k::kGroupName, [&](const Id16& g, const Bytes& v) {
    t_.group_names[g] = client::utf8_or_empty(v);
  });
  client::for_each_id<16>(store, k::kGroupKeyPackage, [&](const Id16& g, const Bytes& v) {
    if (auto s = mls::KeyPackageSecret::decode(v)) {
      t_.key_package_secrets.insert_or_assign(g, std::move(*s));
    }
  });
}

mls::Group* Groups::state_for_test(const Id16& gid) {
  const auto g = t_.groups.find(gid);
  return g == t_.groups.end() ? nullptr : &g->second;
}

void Groups::put_state_for_test(const Id16& gid, mls::Group state) {
  t_.groups.insert_or_assign(gid, std::move(state));
}

}  // namespace wxr
