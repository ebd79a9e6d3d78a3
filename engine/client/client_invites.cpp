// Invites and short codes, multi-invites with their join gate and lobby, and
// guest sessions.
#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"
#include "keys/blake3.h"
#include "messaging/framing.h"

namespace wxr {

namespace k = client::keys;
using client::Id16;
using client::Id32;
using client::invite_key;

namespace {

constexpr std::uint64_t kInviteGrace = 300;  // seconds after the expiry
constexpr std::uint64_t kExpectFor = 600 * kSecond;
constexpr std::uint64_t kPendingFor = 86'400 * kSecond;
constexpr std::size_t kMaxExpected = 1024;
constexpr std::size_t kMaxDials = 8;
constexpr std::size_t kMaxBootstrap = 4;
constexpr std::uint64_t kAttemptLife = 20 * kSecond;
constexpr std::uint64_t kDeferBind = 12 * kSecond;
constexpr std::uint64_t kDeferredLife = 32 * kSecond;
constexpr std::uint64_t kCodeRepublish = 120 * kSecond;
constexpr std::uint64_t kCodeGiveUp = 15 * kSecond;
constexpr std::uint64_t kCodeRetry = kSecond;
constexpr std::uint64_t kEpoch = 21'600'000'000;  // 6 hours
constexpr std::string_view kCodeAd = "wxr/v3/code";
constexpr std::uint64_t kMultiDefaultTtl = 43'200;
constexpr std::uint64_t kMultiMaxTtl = 2'592'000;
constexpr std::uint64_t kRotateMinTtl = 60;
constexpr std::uint32_t kGatePerHour = 6;
constexpr std::size_t kMaxGate = 4096;
constexpr std::uint64_t kRefusedCloseAfter = 2 * kSecond;
constexpr std::size_t kMaxGuests = 256;
constexpr std::uint64_t kCloseRefused = 0;
constexpr std::uint64_t kStream = 0;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool contains(const std::vector<SocketAddr>& list, const SocketAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

std::vector<SocketAddr> first(const std::vector<SocketAddr>& list, std::size_t n) {
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size()))};
}

// The signing identity and the sealing key of a short code.
crypto::Identity code_identity(const code::Payload& code) {
  const Secret<32> seed = blake3::derive_key("wxr/v3/code-slot", code);
  return crypto::Identity::from_seed(seed);
}
Secret<32> code_key(const code::Payload& code) {
  return blake3::derive_key("wxr/v3/code-key", code);
}

// The record name of the 6-hour epoch that now falls in.
ByteArray<32> epoch_name(std::uint64_t now) {
  wire::Writer w;
  w.put_u64(now / kEpoch);
  return blake3::derive_key("wxr/v3/slot-epoch", w.bytes()).array();
}

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

client::MultiInvite copy_of(const client::MultiInvite& m) {
  client::MultiInvite out;
  out.kind = m.kind;
  out.target = m.target;
  out.expiry = m.expiry;
  out.use_limit = m.use_limit;
  out.uses = m.uses;
  out.flags = m.flags;
  out.psk = m.psk.clone();
  return out;
}

}  // namespace

namespace client {

std::uint8_t InviteKind::parse(std::string_view word) {
  if (word == "group") return kGroup;
  if (word == "event") return kEvent;
  if (word == "channel") return kChannel;
  if (word == "live") return kLive;
  return kOther;
}

std::string_view invite_status::word(std::uint8_t status) {
  switch (status) {
    case kUsedUp:
      return "used_up";
    case kExpired:
      return "expired";
    case kRevoked:
      return "revoked";
    case kPending:
      return "pending";
    case kDenied:
      return "denied";
    case kAdmitted:
      return "admitted";
    default:
      return "unknown";
  }
}

std::string_view link_body(std::string_view link) { return link.substr(0, link.find('?')); }

std::optional<ByteArray<16>> link_group(std::string_view link) {
  for (std::size_t start = 0; start < link.size();) {
    std::size_t end = link.find_first_of("?&", start);
    if (end == std::string_view::npos) end = link.size();
    const std::string_view piece = link.substr(start, end - start);
    if (piece.starts_with("g=")) return bytes_from_hex<16>(piece.substr(2));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace client

// ---- Creating and installing ----

invite::Invite Client::create_invite_with(std::uint64_t now, std::uint64_t ttl_s,
                                          std::uint8_t flags) {
  const std::vector<SocketAddr> own = candidate_addrs();
  std::vector<SocketAddr> pool;
  for (const SocketAddr& a : dht().relays(now)) {
    if (!contains(own, a) && pool.size() < kMaxBootstrap) pool.push_back(a);
  }
  std::optional<SocketAddr> relay = config_.relay ? config_.relay : pool_relay_;
  if (!relay && !pool.empty()) relay = pool.front();
  std::vector<SocketAddr> relays;
  if (relay) relays.push_back(*relay);
  invite::Invite inv = invite::Invite::create(id(), sat_add(now / kSecond, ttl_s), relays);
  random_(inv.secret.span());  // the client's one random source, so seeded runs repeat
  inv.cands = invite_addrs();
  inv.extra = std::move(pool);
  Bytes record{flags};
  const std::string link = inv.to_link();
  record.insert(record.end(), link.begin(), link.end());
  const Id16 psk_id = invite_key<16>(inv.secret, "psk-id").array();
  (void)store_->put(k::key(k::kInvite, psk_id), record);
  install_invite(now, inv, flags == 1);
  return inv;
}

// The own candidates an invite may show: local ones unless public ones are
// allowed, the loopback fallback, and local ones only under IP protection.
std::vector<SocketAddr> Client::invite_addrs() const {
  std::vector<SocketAddr> out = candidate_addrs();
  if (!config_.invite_public_addrs)
    std::erase_if(out, [](const SocketAddr& a) { return !client::is_local_ip(a); });
  if (out.empty() && !net_.local_candidates.empty()) {
    out.push_back(SocketAddr::v4({127, 0, 0, 1}, net_.local_candidates.front().port));
  }
  if (config_.ip_protect)
    std::erase_if(out, [](const SocketAddr& a) { return !client::is_local_ip(a); });
  return out;
}

void Client::revoke_invite(const Id16& psk_id) {
  (void)store_->del(k::key(k::kInvite, psk_id));
  // The secret stays: with zero bytes a later handshake would match nothing and be
  // dropped unanswered, where the person using the invite should hear it is used.
  node_.retire_psk(psk_id);
  t_.withdrawn_invites.insert(psk_id);
  t_.invite_targets.erase(psk_id);
  if (t_.link_invites.erase(psk_id) > 0) (void)store_->del(k::key(k::kLinkInvite, psk_id));
}

// ---- Accepting ----

std::expected<void, invite::InviteError> Client::accept_invite(std::uint64_t now,
                                                               std::string_view link) {
  auto parsed = invite::Invite::from_link(client::link_body(link));
  if (!parsed) return std::unexpected(parsed.error());
  const invite::Invite& inv = *parsed;
  if (now / kSecond >= sat_add(inv.expiry, kInviteGrace)) {
    return std::unexpected(invite::InviteError::Expired);
  }
  const Id32& inviter = inv.inviter;
  expect_inviter(now, inviter, link);
  set_progress_start(now);

  std::vector<SocketAddr> addrs;
  for (const SocketAddr& a : inv.cands) {
    if (lan_addr_allowed(std::nullopt, a)) addrs.push_back(a);
  }
  const bool protect = config_.ip_protect;
  std::vector<SocketAddr> boot = protect ? std::vector<SocketAddr>{} : first(addrs, kMaxDials);
  for (const SocketAddr& a : first(inv.extra, kMaxBootstrap)) {
    if (lan_addr_allowed(std::nullopt, a)) boot.push_back(a);
  }
  dht_bootstrap(now, boot);
  add_invite_slot(now, inv, 1);

  const Id16 psk_id = invite_key<16>(inv.secret, "psk-id").array();
  t_.refused_redemptions.erase(psk_id);
  const Secret<32> psk = invite_key<32>(inv.secret, "psk");
  const Secret<32> signal = invite_key<32>(inv.secret, "signal-key");
  const Id32 token = invite_key<32>(inv.secret, "relay-token").array();
  std::vector<SocketAddr> near;
  if (protect) {
    for (const SocketAddr& a : first(addrs, kMaxDials)) {
      if (client::is_local_ip(a)) near.push_back(a);
    }
    if (!near.empty()) t_.session_consents.insert({inviter, true});
  }
  for (const SocketAddr& a : protect ? near : first(addrs, kMaxDials)) {
    t_.dial_index.insert(node_.connect(now, Path::direct(a), psk_id, psk, inviter));
  }

  if (!inv.relays.empty()) {
    const SocketAddr& relay = inv.relays.front();
    start_relay_attempt(now, relay, token, signal, psk_id, psk, inviter);
    if (protect) {
      relay_->relay_unbind(token);
      node_.cancel_queued(relay, token);
      client::Attempt& a = t_.attempts.at(token);
      a.deadline = std::max(a.deadline, now + kDeferredLife);
      t_.deferred_binds.push_back({token, relay, now + kDeferBind});
    }
  } else if (!addrs.empty() && !protect) {
    client::Attempt a;
    a.signal_key = signal.clone();
    a.psk_id = psk_id;
    a.psk = psk.clone();
    a.expected_peer = inviter;
    a.deadline = now + kAttemptLife;
    a.active = a.signalled = a.punching = a.dialed = true;
    t_.attempts.insert_or_assign(token, std::move(a));
    punch_->start_punch_plan(node_, now, token, addrs, {});
  }
  return {};
}

void Client::expect_inviter(std::uint64_t now, const Id32& inviter, std::string_view link) {
  auto& expected = t_.expected_invitations;
  if (expected.size() >= kMaxExpected) {
    std::erase_if(expected, [&](const auto& kv) { return kv.second < now; });
  }
  expected[inviter] = now + kExpectFor;
  if (const auto group = client::link_group(link)) t_.expected_groups[inviter] = *group;
}

std::expected<void, invite::InviteError> Client::accept_guest_invite(std::uint64_t now,
                                                                     std::string_view link) {
  auto parsed = invite::Invite::from_link(client::link_body(link));
  if (!parsed) return std::unexpected(parsed.error());
  auto accepted = accept_invite(now, link);
  // Sans I/O, the session cannot come up before this returns: recording the guest
  // only on success leaves nothing behind for a refused link.
  if (accepted) t_.guest_sessions.insert(invite_key<16>(parsed->secret, "psk-id").array());
  return accepted;
}

std::expected<void, invite::InviteError> Client::accept_link_invite(std::uint64_t now,
                                                                    std::string_view link) {
  auto parsed = invite::Invite::from_link(client::link_body(link));
  if (!parsed) return std::unexpected(parsed.error());
  auto accepted = accept_invite(now, link);
  if (accepted) expect_link(now, parsed->inviter);
  return accepted;
}

// ---- Short codes ----

std::string Client::invite_code(std::uint64_t now, const invite::Invite& inv) {
  code::Payload code{};
  random_(code);
  invite::Invite shown = inv.clone();
  shown.cands = invite_addrs();
  std::string link = shown.to_link();
  const Id16 psk_id = invite_key<16>(inv.secret, "psk-id").array();
  if (const auto m = t_.multi_invites.find(psk_id);
      m != t_.multi_invites.end() && m->second.has_target()) {
    link += "?g=" + hex_lower(m->second.target);
  }
  t_.code_slots.push_back({code, std::move(link), client::sat_micros(inv.expiry), now});
  next_tick_ = now;
  publish_code_slots(now);
  return code::encode(code);
}

void Client::publish_code_slots(std::uint64_t now) {
  std::erase_if(t_.code_slots, [&](const client::CodeSlot& s) { return s.expiry <= now; });
  for (client::CodeSlot& s : t_.code_slots) {
    if (now < s.next_publish) continue;
    const Bytes value = invite::seal_blob(code_key(s.code), as_bytes(kCodeAd), as_bytes(s.link));
    auto record =
        dht::Record::sign(code_identity(s.code), epoch_name(now), now, s.expiry / kSecond, value);
    if (record) (void)dht().put(now, *record);
    s.next_publish = now + kCodeRepublish;
  }
}

bool Client::redeem_code(std::uint64_t now, std::string_view text, bool as_device) {
  const std::optional<code::Payload> code = code::decode(text);
  if (!code) return false;
  if (as_device) t_.device_codes.insert(*code);
  set_progress_start(now);
  start_code_lookup(now, *code);
  return true;
}

void Client::start_code_lookup(std::uint64_t now, const code::Payload& code) {
  const dht::Key key = dht::Record::key_for(code_identity(code).public_key(), epoch_name(now));
  t_.code_lookups[dht().start_lookup(now, key, dht::LookupKind{dht::LookupKind::FindValue{}})] =
      code;
}

void Client::on_code_lookup(std::uint64_t now, const code::Payload& code,
                            const std::optional<dht::Record>& record) {
  std::optional<std::string> link;
  if (record && record->public_key == code_identity(code).public_key()) {
    const auto plain = invite::open_blob(code_key(code), as_bytes(kCodeAd), record->value);
    if (plain && store::is_utf8(*plain)) link = std::string(text_of(*plain));
  }
  if (!link) {
    const std::uint64_t give_up = sat_add(progress_start_, kCodeGiveUp);
    if (now >= give_up) {
      t_.device_codes.erase(code);
      queue(ClientEvent::CodeFailed{"NotFound"});
    } else {
      t_.code_lookup_retries.push_back({code, now + kCodeRetry, give_up});
    }
    return;
  }
  const bool as_device = t_.device_codes.erase(code) > 0;
  if (auto accepted = as_device ? accept_link_invite(now, *link) : accept_invite(now, *link);
      !accepted) {
    queue(ClientEvent::CodeFailed{std::string(invite::name(accepted.error()))});
    return;
  }
  const std::uint64_t ms = now >= progress_start_ ? (now - progress_start_) / 1000 : 0;
  t_.progress_stages.emplace_back("code_resolved", ms);
  const auto parsed = invite::Invite::from_link(client::link_body(*link));
  queue(ClientEvent::CodeResolved{parsed ? parsed->inviter : Id32{}, client::link_group(*link)});
}

// ---- Timers ----

void Client::run_invite_timers(std::uint64_t now) {
  std::vector<client::DeferredBind> binds;
  std::erase_if(t_.deferred_binds, [&](const client::DeferredBind& b) {
    if (b.due > now) return false;
    binds.push_back(b);
    return true;
  });
  for (const client::DeferredBind& b : binds) {
    const auto a = t_.attempts.find(b.token);
    if (a == t_.attempts.end()) continue;
    const auto& peer = a->second.expected_peer;
    if (peer && t_.connection_index.contains(*peer)) continue;
    relay_->relay_bind(node_, now, b.relay, b.token);
  }
  std::vector<code::Payload> codes;
  std::erase_if(t_.code_lookup_retries, [&](const client::CodeRetry& r) {
    if (r.due > now) return false;
    codes.push_back(r.code);
    return true;
  });
  for (const code::Payload& c : codes) start_code_lookup(now, c);
  // Each code slot republishes itself when due; checking on every pass costs a
  // comparison per slot.
  publish_code_slots(now);
  if (next_rdv_publish_ && now >= *next_rdv_publish_) publish_rendezvous(now);
}

std::optional<std::uint64_t> Client::invite_deadline() const {
  std::optional<std::uint64_t> t;
  const auto lower = [&](std::uint64_t d) {
    if (!t || d < *t) t = d;
  };
  for (const client::DeferredBind& b : t_.deferred_binds) lower(b.due);
  for (const client::CodeRetry& r : t_.code_lookup_retries) lower(r.due);
  for (const client::CodeSlot& s : t_.code_slots) lower(std::min(s.next_publish, s.expiry));
  if (next_rdv_publish_) lower(*next_rdv_publish_);
  return t;
}

// ---- Multi-invites ----

std::optional<invite::Invite> Client::create_multi_invite(std::uint64_t now, std::uint8_t kind,
                                                          const Id16& target, std::uint64_t ttl_s,
                                                          std::uint32_t uses, bool approval) {
  if (kind > client::InviteKind::kLive) kind = client::InviteKind::kOther;
  client::MultiInvite m;
  m.kind = kind;
  if (m.has_target() && !groups().holds(target)) return std::nullopt;
  const std::uint64_t ttl = ttl_s == 0 ? kMultiDefaultTtl : std::min(ttl_s, kMultiMaxTtl);
  invite::Invite inv = create_invite_with(now, ttl, 1);
  const Id16 invite_id = invite_key<16>(inv.secret, "psk-id").array();
  if (m.has_target()) t_.invite_targets[invite_id] = target;
  m.target = target;
  m.expiry = inv.expiry;
  m.use_limit = uses;
  m.flags = approval ? client::MultiInvite::kFlagApproval : 0;
  m.psk = invite_key<32>(inv.secret, "psk");
  t_.multi_invites.insert_or_assign(invite_id, std::move(m));
  persist_multi_invite(invite_id);
  return inv;
}

bool Client::revoke_multi_invite(const Id16& invite_id) {
  const auto it = t_.multi_invites.find(invite_id);
  if (it == t_.multi_invites.end()) return false;
  it->second.flags |= client::MultiInvite::kFlagRevoked;
  persist_multi_invite(invite_id);
  return true;
}

std::optional<invite::Invite> Client::rotate_multi_invite(std::uint64_t now,
                                                          const Id16& invite_id) {
  const auto it = t_.multi_invites.find(invite_id);
  if (it == t_.multi_invites.end()) return std::nullopt;
  (void)revoke_multi_invite(invite_id);
  const client::MultiInvite& m = it->second;
  const std::uint64_t now_s = now / kSecond;
  std::uint64_t ttl = m.expiry > now_s ? m.expiry - now_s : 0;
  if (ttl <= kRotateMinTtl) ttl = kRotateMinTtl;
  std::uint32_t uses = m.uses >= m.use_limit ? 0 : m.use_limit - m.uses;
  if (uses == 0 && m.use_limit != 0) uses = 1;
  const bool approval = (m.flags & client::MultiInvite::kFlagApproval) != 0;
  return create_multi_invite(now, m.kind, m.target, ttl, uses, approval);
}

std::optional<client::MultiInvite> Client::multi_invite_info(const Id16& invite_id) const {
  const auto it = t_.multi_invites.find(invite_id);
  if (it == t_.multi_invites.end()) return std::nullopt;
  return copy_of(it->second);
}

void Client::persist_multi_invite(const Id16& invite_id) {
  const auto it = t_.multi_invites.find(invite_id);
  if (it != t_.multi_invites.end()) {
    (void)store_->put(k::key(k::kMultiInvite, invite_id), it->second.encode());
  }
}

// ---- Lobby and status ----

std::vector<std::pair<Id32, Id16>> Client::join_lobby() const {
  std::vector<std::pair<Id32, Id16>> out;
  for (const auto& [joiner, entry] : t_.lobby) out.emplace_back(joiner, entry.second);
  return out;
}

bool Client::approve_joiner(std::uint64_t now, const Id32& joiner) {
  const auto it = t_.lobby.find(joiner);
  if (it == t_.lobby.end()) return false;
  const Id16 target = it->second.second;
  t_.lobby.erase(it);
  groups().clear_group_removed(target, joiner);
  (void)store_->del(k::key(k::kLobby, joiner));
  (void)send_envelope(joiner, Envelope{envelope::InviteStatus{client::invite_status::kAdmitted}});
  if (groups().holds(target)) {
    groups().note_group_ask(now, target, joiner);
    (void)send_envelope(
        joiner, Envelope{envelope::GroupInvite{target, groups().group_name(target).value_or("")}});
  }
  return true;
}

bool Client::deny_joiner(const Id32& joiner) {
  if (t_.lobby.erase(joiner) == 0) return false;
  (void)store_->del(k::key(k::kLobby, joiner));
  (void)send_envelope(joiner, Envelope{envelope::InviteStatus{client::invite_status::kDenied}});
  return true;
}

std::vector<std::pair<Id32, Id16>> Client::guests() const {
  return {t_.guests.begin(), t_.guests.end()};
}

void Client::on_invite_status(std::uint64_t now, const Id32& inviter, std::uint8_t status) {
  const auto it = t_.expected_invitations.find(inviter);
  if (it == t_.expected_invitations.end() || now > sat_add(it->second, kPendingFor)) return;
  const auto group = t_.expected_groups.find(inviter);
  const std::optional<Id16> g =
      group != t_.expected_groups.end() ? std::optional{group->second} : std::nullopt;
  if (status == client::invite_status::kPending) {
    it->second = now + kPendingFor;
    wire::Writer w;
    w.put_u64(it->second);
    if (g) w.put(*g);
    (void)store_->put(k::key(k::kExpectFrom, inviter), w.bytes());
  }
  queue(ClientEvent::InviteStatus{inviter, client::invite_status::word(status), g});
}

void Client::send_invite_status(std::uint64_t conn, std::uint8_t status) {
  ConnEntry* e = node_.conn_ref(conn);
  if (!e) return;
  const auto framed = Framer::frame(Envelope::encode(Envelope{envelope::InviteStatus{status}}));
  if (framed) e->conn.stream_send(kStream, *framed);
}

// ---- Session set-up: the join gate, guests and group invitations ----

bool Client::multi_gate(std::uint64_t now, const NodeEvent::Connected& c) {
  const std::uint64_t x = c.id;
  const Id32& p = c.peer;
  const std::optional<PskKind> kind = node_.psk_kind(c.psk_id);
  if (!kind || kind->kind != PskKind::MultiUse) return true;
  if (active_attempt_has(c.psk_id) || t_.dial_index.contains(x)) return true;
  const auto it = t_.multi_invites.find(c.psk_id);
  if (it == t_.multi_invites.end()) return true;
  client::MultiInvite& m = it->second;

  const std::uint64_t hour = now / kHour;
  auto [gate, fresh] = t_.join_gate.try_emplace(p, hour, 0);
  if (gate->second.first != hour) gate->second = {hour, 0};
  const std::uint32_t count = ++gate->second.second;
  if (count > kGatePerHour) {
    t_.pending_closes.push_back({now, x});
    return false;
  }
  if (t_.join_gate.size() > kMaxGate) {
    std::erase_if(t_.join_gate, [&](const auto& kv) { return kv.second.first != hour; });
  }

  std::uint8_t refusal = 0;
  if (m.flags & client::MultiInvite::kFlagRevoked) {
    refusal = client::invite_status::kRevoked;
  } else if (now / kSecond >= sat_add(m.expiry, kInviteGrace)) {
    refusal = client::invite_status::kExpired;
  } else if (m.use_limit != 0 && m.uses >= m.use_limit) {
    refusal = client::invite_status::kUsedUp;
  }
  if (refusal != 0) {
    send_invite_status(x, refusal);
    t_.pending_closes.push_back({now + kRefusedCloseAfter, x});
    return false;
  }
  if (!t_.contacts.contains(p)) {
    ++m.uses;
    persist_multi_invite(c.psk_id);
  }
  const bool member = groups().has_leaf(m.target, p);
  if ((m.flags & client::MultiInvite::kFlagApproval) && !member) {
    t_.lobby[p] = {c.psk_id, m.target};
    Bytes v(c.psk_id.begin(), c.psk_id.end());
    v.insert(v.end(), m.target.begin(), m.target.end());
    (void)store_->put(k::key(k::kLobby, p), v);
    send_invite_status(x, client::invite_status::kPending);
    queue(ClientEvent::JoinRequest{m.target, p});
  }
  return true;
}

bool Client::guest_session(std::uint64_t now, const NodeEvent::Connected& c) {
  const std::uint64_t x = c.id;
  const Id32& p = c.peer;
  Id16 target{};
  bool host = false;
  if (const auto m = t_.multi_invites.find(c.psk_id);
      m != t_.multi_invites.end() && m->second.kind == client::InviteKind::kLive) {
    host = true;
    target = m->second.target;
  } else if (!t_.guest_sessions.contains(c.psk_id)) {
    return false;
  }
  if (t_.guests.size() >= kMaxGuests && !t_.guests.contains(p)) {
    if (ConnEntry* e = node_.conn_ref(x)) e->conn.close(kCloseRefused);
    return true;
  }
  remove_attempts_of(c.psk_id);
  t_.dial_index.erase(x);
  if (const auto idx = t_.connection_index.find(p);
      idx != t_.connection_index.end() && idx->second != x) {
    retire_conn(now, idx->second);
  }
  t_.conn_states[x] = client::ConnState{p, c.exporter.clone(), {}, {}};
  t_.connection_index[p] = x;
  t_.guests[p] = target;
  queue(ClientEvent::GuestSession{p, target, host});
  return true;
}

// ---- What the groups area asks ----

void Client::invite_to_group(std::uint64_t now, const Id32& peer, const Id16& psk_id) {
  const auto target = t_.invite_targets.find(psk_id);
  if (target == t_.invite_targets.end() || t_.lobby.contains(peer)) return;
  const Id16 gid = target->second;
  const bool multi = t_.multi_invites.contains(psk_id);
  if (groups().was_removed(gid, peer) && multi) return;
  groups().clear_group_removed(gid, peer);
  groups().note_group_ask(now, gid, peer);
  (void)send_envelope(peer,
                      Envelope{envelope::GroupInvite{gid, groups().group_name(gid).value_or("")}});
  // A single-use invite invites once.
  if (!multi) t_.invite_targets.erase(target);
}

bool Client::take_expected_invitation(std::uint64_t now, const Id32& sender) {
  const auto e = t_.expected_invitations.find(sender);
  if (e == t_.expected_invitations.end()) return false;
  const bool expected = now <= e->second;
  t_.expected_invitations.erase(e);
  return expected;
}

}  // namespace wxr
