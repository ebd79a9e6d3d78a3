// Invites and short codes, multi-invites with their join gate and lobby, guest and
// device-link invites, and the invitations this device expects.
#include "client/invites.h"

#include <algorithm>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/records.h"
#include "client/store_keys.h"
#include "keys/blake3.h"
#include "messaging/framing.h"

namespace wxr::client {

namespace k = keys;

namespace {

constexpr std::uint64_t kInviteGrace = 300;          // seconds after the expiry
constexpr std::uint64_t kMultiInviteGrace = 86'400;  // seconds after a multi-invite's expiry
constexpr std::uint64_t kExpectFor = 600 * kSecond;
constexpr std::uint64_t kPendingFor = 86'400 * kSecond;
constexpr std::size_t kMaxExpected = 1024;
constexpr std::size_t kMaxBootstrap = 4;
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
constexpr std::uint64_t kStream = 0;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool contains(const std::vector<SocketAddr>& list, const SocketAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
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

MultiInvite copy_of(const MultiInvite& m) {
  MultiInvite out;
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

// ---- Loading ----

void Invites::load() {
  Store& store = ctx_.store();
  for_each_id<16>(store, k::kMultiInvite, [&](const Id16& inv, const Bytes& v) {
    std::optional<MultiInvite> m = MultiInvite::decode(v);
    if (!m) return;
    ctx_.node().install_psk(inv, m->psk.clone(),
                            PskKind{.kind = PskKind::MultiUse, .stamp = m->expiry});
    if (m->has_target()) t_.invite_targets[inv] = m->target;
    t_.multi_invites.insert_or_assign(inv, std::move(*m));
  });
  for_each_id<32>(store, k::kLobby, [&](const Id32& joiner, const Bytes& v) {
    if (v.size() != 32) return;
    Id16 inv{};
    Id16 target{};
    std::copy_n(v.begin(), 16, inv.begin());
    std::copy_n(v.begin() + 16, 16, target.begin());
    t_.lobby[joiner] = {inv, target};
    ctx_.queue(ClientEvent::JoinRequest{target, joiner});
  });
  for (const std::string& key : store.keys(k::kExpectFrom)) {
    const auto peer =
        bytes_from_hex<32>(std::string_view(key).substr(k::kExpectFrom.size()).substr(0, 64));
    if (!peer) continue;
    const auto v = store.get(key);
    if (!v) continue;
    if (v->size() >= 8) t_.expected_invitations[*peer] = be64(*v, 0);
    if (v->size() >= 24) {
      Id16 group{};
      std::copy_n(v->begin() + 8, 16, group.begin());
      t_.expected_groups[*peer] = group;
    }
  }
  for_each_id<16>(store, k::kLinkInvite,
                  [&](const Id16& psk_id, const Bytes&) { t_.link_invites.insert(psk_id); });
}

void Invites::prune_multi_invites(std::uint64_t now) {
  const std::uint64_t now_s = now / kSecond;
  for (auto it = t_.multi_invites.begin(); it != t_.multi_invites.end();) {
    if (it->second.expiry + kMultiInviteGrace > now_s) {
      ++it;
      continue;
    }
    t_.invite_targets.erase(it->first);
    (void)ctx_.store().del(k::key(k::kMultiInvite, it->first));
    it = t_.multi_invites.erase(it);
  }
}

// ---- Creating and installing ----

invite::Invite Invites::create_invite_with(std::uint64_t now, std::uint64_t ttl_s,
                                           std::uint8_t flags) {
  Client& c = ctx_.client();
  const std::vector<SocketAddr> own = c.candidate_addrs();
  std::vector<SocketAddr> pool;
  for (const SocketAddr& a : c.dht().relays(now)) {
    if (!contains(own, a) && pool.size() < kMaxBootstrap) pool.push_back(a);
  }
  std::optional<SocketAddr> relay =
      ctx_.config().relay ? ctx_.config().relay : c.relays().pool_relay();
  if (!relay && !pool.empty()) relay = pool.front();
  std::vector<SocketAddr> relays;
  if (relay) relays.push_back(*relay);
  invite::Invite inv = invite::Invite::create(ctx_.id(), sat_add(now / kSecond, ttl_s), relays);
  ctx_.random(inv.secret.span());  // the client's one random source, so seeded runs repeat
  inv.cands = invite_addrs();
  inv.extra = std::move(pool);
  Bytes record{flags};
  const std::string link = inv.to_link();
  record.insert(record.end(), link.begin(), link.end());
  const Id16 psk_id = invite_key<16>(inv.secret, "psk-id").array();
  (void)ctx_.store().put(k::key(k::kInvite, psk_id), record);
  c.install_invite(now, inv, flags == 1);
  return inv;
}

// The own candidates an invite may show: local ones unless public ones are
// allowed, the loopback fallback, and local ones only under IP protection.
std::vector<SocketAddr> Invites::invite_addrs() const {
  const Client& c = ctx_.client();
  std::vector<SocketAddr> out = c.candidate_addrs();
  if (!ctx_.config().invite_public_addrs)
    std::erase_if(out, [](const SocketAddr& a) { return !is_local_ip(a); });
  if (out.empty() && !c.net().local_candidates.empty()) {
    out.push_back(SocketAddr::v4({127, 0, 0, 1}, c.net().local_candidates.front().port));
  }
  if (ctx_.config().ip_protect)
    std::erase_if(out, [](const SocketAddr& a) { return !is_local_ip(a); });
  return out;
}

void Invites::revoke_invite(const Id16& psk_id) {
  (void)ctx_.store().del(k::key(k::kInvite, psk_id));
  // The secret stays: with zero bytes a later handshake would match nothing and be
  // dropped unanswered, where the person using the invite should hear it is used.
  ctx_.node().retire_psk(psk_id);
  t_.withdrawn_invites.insert(psk_id);
  t_.invite_targets.erase(psk_id);
  if (t_.link_invites.erase(psk_id) > 0) (void)ctx_.store().del(k::key(k::kLinkInvite, psk_id));
}

void Invites::note_link_invite(const Id16& psk_id) {
  t_.link_invites.insert(psk_id);
  static constexpr std::uint8_t kOne[] = {0x01};
  (void)ctx_.store().put(k::key(k::kLinkInvite, psk_id), kOne);
}

bool Invites::take_link_invite(const Id16& psk_id) {
  if (t_.link_invites.erase(psk_id) == 0) return false;
  (void)ctx_.store().del(k::key(k::kLinkInvite, psk_id));
  return true;
}

// ---- Accepting ----

std::expected<void, invite::InviteError> Invites::accept_invite(std::uint64_t now,
                                                                std::string_view link) {
  auto parsed = invite::Invite::from_link(link_body(link));
  if (!parsed) return std::unexpected(parsed.error());
  const invite::Invite& inv = *parsed;
  if (now / kSecond >= sat_add(inv.expiry, kInviteGrace)) {
    return std::unexpected(invite::InviteError::Expired);
  }
  expect_inviter(now, inv.inviter, link);
  t_.refused_redemptions.erase(invite_key<16>(inv.secret, "psk-id").array());
  ctx_.client().dial_inviter(now, inv);
  return {};
}

void Invites::expect_inviter(std::uint64_t now, const Id32& inviter, std::string_view link) {
  auto& expected = t_.expected_invitations;
  if (expected.size() >= kMaxExpected) {
    std::erase_if(expected, [&](const auto& kv) { return kv.second < now; });
  }
  expected[inviter] = now + kExpectFor;
  if (const auto group = link_group(link)) t_.expected_groups[inviter] = *group;
}

std::expected<void, invite::InviteError> Invites::accept_guest_invite(std::uint64_t now,
                                                                      std::string_view link) {
  auto parsed = invite::Invite::from_link(link_body(link));
  if (!parsed) return std::unexpected(parsed.error());
  auto accepted = accept_invite(now, link);
  // Sans I/O, the session cannot come up before this returns: recording the guest
  // only on success leaves nothing behind for a refused link.
  if (accepted) t_.guest_sessions.insert(invite_key<16>(parsed->secret, "psk-id").array());
  return accepted;
}

std::expected<void, invite::InviteError> Invites::accept_link_invite(std::uint64_t now,
                                                                     std::string_view link) {
  auto parsed = invite::Invite::from_link(link_body(link));
  if (!parsed) return std::unexpected(parsed.error());
  auto accepted = accept_invite(now, link);
  if (accepted) ctx_.client().expect_link(now, parsed->inviter);
  return accepted;
}

bool Invites::take_expected_invitation(std::uint64_t now, const Id32& sender) {
  const auto e = t_.expected_invitations.find(sender);
  if (e == t_.expected_invitations.end()) return false;
  const bool expected = now <= e->second;
  t_.expected_invitations.erase(e);
  return expected;
}

std::optional<Invites::Id16> Invites::expected_group(const Id32& inviter) const {
  const auto g = t_.expected_groups.find(inviter);
  if (g == t_.expected_groups.end()) return std::nullopt;
  return g->second;
}

void Invites::on_invite_status(std::uint64_t now, const Id32& inviter, std::uint8_t status) {
  const auto it = t_.expected_invitations.find(inviter);
  if (it == t_.expected_invitations.end() || now > sat_add(it->second, kPendingFor)) return;
  const std::optional<Id16> g = expected_group(inviter);
  if (status == invite_status::kPending) {
    it->second = now + kPendingFor;
    wire::Writer w;
    w.put_u64(it->second);
    if (g) w.put(*g);
    (void)ctx_.store().put(k::key(k::kExpectFrom, inviter), w.bytes());
  }
  ctx_.queue(ClientEvent::InviteStatus{inviter, invite_status::word(status), g});
}

// ---- Short codes ----

std::string Invites::invite_code(std::uint64_t now, const invite::Invite& inv) {
  code::Payload code{};
  ctx_.random(code);
  invite::Invite shown = inv.clone();
  shown.cands = invite_addrs();
  std::string link = shown.to_link();
  const Id16 psk_id = invite_key<16>(inv.secret, "psk-id").array();
  if (const auto m = t_.multi_invites.find(psk_id);
      m != t_.multi_invites.end() && m->second.has_target()) {
    link += "?g=" + hex_lower(m->second.target);
  }
  t_.code_slots.push_back({code, std::move(link), sat_micros(inv.expiry), now});
  ctx_.client().tick_due(now);
  publish_code_slots(now);
  return code::encode(code);
}

void Invites::publish_code_slots(std::uint64_t now) {
  std::erase_if(t_.code_slots, [&](const CodeSlot& s) { return s.expiry <= now; });
  for (CodeSlot& s : t_.code_slots) {
    if (now < s.next_publish) continue;
    const Bytes value = invite::seal_blob(code_key(s.code), as_bytes(kCodeAd), as_bytes(s.link));
    auto record =
        dht::Record::sign(code_identity(s.code), epoch_name(now), now, s.expiry / kSecond, value);
    if (record) (void)ctx_.client().dht().put(now, *record);
    s.next_publish = now + kCodeRepublish;
  }
}

bool Invites::redeem_code(std::uint64_t now, std::string_view text, bool as_device) {
  const std::optional<code::Payload> code = code::decode(text);
  if (!code) return false;
  if (as_device) t_.device_codes.insert(*code);
  ctx_.client().set_progress_start(now);
  start_code_lookup(now, *code);
  return true;
}

void Invites::start_code_lookup(std::uint64_t now, const code::Payload& code) {
  const dht::Key key = dht::Record::key_for(code_identity(code).public_key(), epoch_name(now));
  t_.code_lookups[ctx_.client().dht().start_lookup(
      now, key, dht::LookupKind{dht::LookupKind::FindValue{}})] = code;
}

bool Invites::on_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d) {
  const auto it = t_.code_lookups.find(d.lookup);
  if (it == t_.code_lookups.end()) return false;
  const code::Payload code = it->second;
  t_.code_lookups.erase(it);
  on_code_lookup(now, code, d.value);
  return true;
}

void Invites::on_code_lookup(std::uint64_t now, const code::Payload& code,
                             const std::optional<dht::Record>& record) {
  std::optional<std::string> link;
  if (record && record->public_key == code_identity(code).public_key()) {
    const auto plain = invite::open_blob(code_key(code), as_bytes(kCodeAd), record->value);
    if (plain && store::is_utf8(*plain)) link = std::string(text_of(*plain));
  }
  const std::uint64_t start = ctx_.client().progress_start();
  if (!link) {
    const std::uint64_t give_up = sat_add(start, kCodeGiveUp);
    if (now >= give_up) {
      t_.device_codes.erase(code);
      ctx_.queue(ClientEvent::CodeFailed{"NotFound"});
    } else {
      t_.code_lookup_retries.push_back({code, now + kCodeRetry, give_up});
    }
    return;
  }
  const bool as_device = t_.device_codes.erase(code) > 0;
  if (auto accepted = as_device ? accept_link_invite(now, *link) : accept_invite(now, *link);
      !accepted) {
    ctx_.queue(ClientEvent::CodeFailed{std::string(invite::name(accepted.error()))});
    return;
  }
  // Accepting started the progress clock again.
  const std::uint64_t started = ctx_.client().progress_start();
  ctx_.client().add_progress_stage("code_resolved", now >= started ? (now - started) / 1000 : 0);
  const auto parsed = invite::Invite::from_link(link_body(*link));
  ctx_.queue(ClientEvent::CodeResolved{parsed ? parsed->inviter : Id32{}, link_group(*link)});
}

// ---- Timers ----

void Invites::run_timers(std::uint64_t now) {
  std::vector<code::Payload> codes;
  std::erase_if(t_.code_lookup_retries, [&](const CodeRetry& r) {
    if (r.due > now) return false;
    codes.push_back(r.code);
    return true;
  });
  for (const code::Payload& c : codes) start_code_lookup(now, c);
  // Each code slot republishes itself when due; checking on every pass costs a
  // comparison per slot.
  publish_code_slots(now);
}

std::optional<std::uint64_t> Invites::deadline() const {
  std::optional<std::uint64_t> t;
  const auto lower = [&](std::uint64_t d) {
    if (!t || d < *t) t = d;
  };
  for (const CodeRetry& r : t_.code_lookup_retries) lower(r.due);
  for (const CodeSlot& s : t_.code_slots) lower(std::min(s.next_publish, s.expiry));
  return t;
}

bool Invites::short_code_active() const {
  const std::uint64_t last_pass = ctx_.client().last_pass();
  return std::any_of(t_.code_slots.begin(), t_.code_slots.end(),
                     [&](const CodeSlot& s) { return s.expiry > last_pass; });
}

// ---- Multi-invites ----

std::optional<invite::Invite> Invites::create_multi_invite(std::uint64_t now, std::uint8_t kind,
                                                           const Id16& target, std::uint64_t ttl_s,
                                                           std::uint32_t uses, bool approval) {
  if (kind > InviteKind::kLive) kind = InviteKind::kOther;
  MultiInvite m;
  m.kind = kind;
  if (m.has_target() && !ctx_.client().groups().holds(target)) return std::nullopt;
  const std::uint64_t ttl = ttl_s == 0 ? kMultiDefaultTtl : std::min(ttl_s, kMultiMaxTtl);
  invite::Invite inv = create_invite_with(now, ttl, 1);
  const Id16 invite_id = invite_key<16>(inv.secret, "psk-id").array();
  if (m.has_target()) t_.invite_targets[invite_id] = target;
  m.target = target;
  m.expiry = inv.expiry;
  m.use_limit = uses;
  m.flags = approval ? MultiInvite::kFlagApproval : 0;
  m.psk = invite_key<32>(inv.secret, "psk");
  t_.multi_invites.insert_or_assign(invite_id, std::move(m));
  persist_multi_invite(invite_id);
  return inv;
}

bool Invites::revoke_multi_invite(const Id16& invite_id) {
  const auto it = t_.multi_invites.find(invite_id);
  if (it == t_.multi_invites.end()) return false;
  it->second.flags |= MultiInvite::kFlagRevoked;
  persist_multi_invite(invite_id);
  return true;
}

std::optional<invite::Invite> Invites::rotate_multi_invite(std::uint64_t now,
                                                           const Id16& invite_id) {
  const auto it = t_.multi_invites.find(invite_id);
  if (it == t_.multi_invites.end()) return std::nullopt;
  (void)revoke_multi_invite(invite_id);
  const MultiInvite& m = it->second;
  const std::uint64_t now_s = now / kSecond;
  std::uint64_t ttl = m.expiry > now_s ? m.expiry - now_s : 0;
  if (ttl <= kRotateMinTtl) ttl = kRotateMinTtl;
  std::uint32_t uses = m.uses >= m.use_limit ? 0 : m.use_limit - m.uses;
  if (uses == 0 && m.use_limit != 0) uses = 1;
  const bool approval = (m.flags & MultiInvite::kFlagApproval) != 0;
  return create_multi_invite(now, m.kind, m.target, ttl, uses, approval);
}

std::optional<MultiInvite> Invites::multi_invite_info(const Id16& invite_id) const {
  const auto it = t_.multi_invites.find(invite_id);
  if (it == t_.multi_invites.end()) return std::nullopt;
  return copy_of(it->second);
}

void Invites::persist_multi_invite(const Id16& invite_id) {
  const auto it = t_.multi_invites.find(invite_id);
  if (it != t_.multi_invites.end()) {
    (void)ctx_.store().put(k::key(k::kMultiInvite, invite_id), it->second.encode());
  }
}

// ---- Lobby and status ----

std::vector<std::pair<Invites::Id32, Invites::Id16>> Invites::join_lobby() const {
  std::vector<std::pair<Id32, Id16>> out;
  for (const auto& [joiner, entry] : t_.lobby) out.emplace_back(joiner, entry.second);
  return out;
}

bool Invites::approve_joiner(std::uint64_t now, const Id32& joiner) {
  const auto it = t_.lobby.find(joiner);
  if (it == t_.lobby.end()) return false;
  const Id16 target = it->second.second;
  t_.lobby.erase(it);
  Client& c = ctx_.client();
  c.groups().clear_group_removed(target, joiner);
  (void)ctx_.store().del(k::key(k::kLobby, joiner));
  (void)c.send_envelope(joiner, Envelope{envelope::InviteStatus{invite_status::kAdmitted}});
  if (c.groups().holds(target)) {
    c.groups().note_group_ask(now, target, joiner);
    (void)c.send_envelope(joiner, Envelope{envelope::GroupInvite{
                                      target, c.groups().group_name(target).value_or("")}});
  }
  return true;
}

bool Invites::deny_joiner(const Id32& joiner) {
  if (t_.lobby.erase(joiner) == 0) return false;
  (void)ctx_.store().del(k::key(k::kLobby, joiner));
  (void)ctx_.client().send_envelope(joiner,
                                    Envelope{envelope::InviteStatus{invite_status::kDenied}});
  return true;
}

void Invites::send_invite_status(std::uint64_t conn, std::uint8_t status) {
  ConnEntry* e = ctx_.node().conn_ref(conn);
  if (!e) return;
  const auto framed = Framer::frame(Envelope::encode(Envelope{envelope::InviteStatus{status}}));
  if (framed) e->conn.stream_send(kStream, *framed);
}

// ---- Session set-up: the join gate, guests and group invitations ----

std::optional<std::uint64_t> Invites::gate_join(std::uint64_t now, const Id16& psk_id,
                                                const Id32& p, std::uint64_t conn) {
  const auto it = t_.multi_invites.find(psk_id);
  if (it == t_.multi_invites.end()) return std::nullopt;
  MultiInvite& m = it->second;

  const std::uint64_t hour = now / kHour;
  auto [gate, fresh] = t_.join_gate.try_emplace(p, hour, 0);
  if (gate->second.first != hour) gate->second = {hour, 0};
  const std::uint32_t count = ++gate->second.second;
  if (count > kGatePerHour) return now;
  if (t_.join_gate.size() > kMaxGate) {
    std::erase_if(t_.join_gate, [&](const auto& kv) { return kv.second.first != hour; });
  }

  std::uint8_t refusal = 0;
  if (m.flags & MultiInvite::kFlagRevoked) {
    refusal = invite_status::kRevoked;
  } else if (now / kSecond >= sat_add(m.expiry, kInviteGrace)) {
    refusal = invite_status::kExpired;
  } else if (m.use_limit != 0 && m.uses >= m.use_limit) {
    refusal = invite_status::kUsedUp;
  }
  if (refusal != 0) {
    send_invite_status(conn, refusal);
    return now + kRefusedCloseAfter;
  }
  Client& c = ctx_.client();
  if (!c.is_contact(p)) {
    ++m.uses;
    persist_multi_invite(psk_id);
  }
  const bool member = c.groups().has_leaf(m.target, p);
  if ((m.flags & MultiInvite::kFlagApproval) && !member) {
    t_.lobby[p] = {psk_id, m.target};
    Bytes v(psk_id.begin(), psk_id.end());
    v.insert(v.end(), m.target.begin(), m.target.end());
    (void)ctx_.store().put(k::key(k::kLobby, p), v);
    send_invite_status(conn, invite_status::kPending);
    ctx_.queue(ClientEvent::JoinRequest{m.target, p});
  }
  return std::nullopt;
}

std::optional<std::pair<Invites::Id16, bool>> Invites::guest_of(const Id16& psk_id) const {
  if (const auto m = t_.multi_invites.find(psk_id);
      m != t_.multi_invites.end() && m->second.kind == InviteKind::kLive) {
    return std::pair{m->second.target, true};
  }
  if (t_.guest_sessions.contains(psk_id)) return std::pair{Id16{}, false};
  return std::nullopt;
}

void Invites::invite_to_group(std::uint64_t now, const Id32& peer, const Id16& psk_id) {
  const auto target = t_.invite_targets.find(psk_id);
  if (target == t_.invite_targets.end() || t_.lobby.contains(peer)) return;
  const Id16 gid = target->second;
  const bool multi = t_.multi_invites.contains(psk_id);
  Groups& groups = ctx_.client().groups();
  if (groups.was_removed(gid, peer) && multi) return;
  groups.clear_group_removed(gid, peer);
  groups.note_group_ask(now, gid, peer);
  (void)ctx_.client().send_envelope(
      peer, Envelope{envelope::GroupInvite{gid, groups.group_name(gid).value_or("")}});
  // A single-use invite invites once.
  if (!multi) t_.invite_targets.erase(target);
}

}  // namespace wxr::client
