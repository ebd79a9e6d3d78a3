// The contact and invitation methods: the contact list and its actions, verification,
// invitations and their lobby, vouching, and guests of multi-use invites.
#include <algorithm>
#include <cctype>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "api/contacts_view.h"
#include "api/engine.h"
#include "api/methods/contacts.h"
#include "api/methods/conversations.h"
#include "base/wire.h"
#include "client/client_api_seams.h"
#include "client/derive.h"
#include "client/invites.h"
#include "keys/attest.h"
#include "keys/invite.h"

namespace wxr::api::conv {

std::vector<ContactRow> contact_rows(const Client& c, std::span<const client::Id32> ids) {
  std::vector<ContactRow> out;
  out.reserve(ids.size());
  for (const client::Id32& id : ids) {
    if (!c.tables().contacts.contains(id)) continue;  // deleted since the list was taken
    ContactRow row;
    row.info = c.contact_info_of(id);
    row.protection = std::string(row.info.protection);
    row.info.protection = {};
    if (const auto& r = row.info.last_route)
      row.last_route = std::pair{std::string(r->first), r->second};
    row.info.last_route.reset();
    row.safety_code = c.safety_code(id);
    row.verified = c.is_verified(id);
    row.attest_pending = c.attest_pending(id);
    row.consent = c.has_consent(id, false);
    row.consent_nearby = c.has_consent(id, true);
    out.push_back(std::move(row));
  }
  return out;
}

Json contact_json(const client::Id32& own, const ContactRow& row) {
  const client::ContactInfo& info = row.info;
  const client::Id32& id = info.identity;
  const auto& route = row.last_route;
  return Json{{"identity", hex_lower(id)},
              {"name", utf8_text(as_bytes(info.name))},
              {"online", info.connected},
              {"relayed", info.relayed},
              {"viaOtherNetwork", info.other_network},
              {"revoked", info.revoked},
              {"request", info.request},
              {"blocked", info.blocked},
              {"keyChanged", info.key_changed},
              {"verified", row.verified},
              {"attestPending", row.attest_pending},
              {"account", info.account ? Json(hex_lower(*info.account)) : Json()},
              {"devices", info.devices},
              {"chatId", hex_lower(client::direct_conv(own, id))},
              {"safetyCode", row.safety_code},
              {"protection", row.protection},
              {"lastRoute", route ? Json(route->first) : Json()},
              {"lastRouteAt", route ? Json(route->second) : Json()},
              {"consent", row.consent},
              {"consentNearby", row.consent_nearby}};
}

// A slice of contacts per job, the JSON built here: a thousand contacts never hold
// the network task for more than one slice.
Answer contacts(Engine& e, const Json&) {
  const auto [own, ids] = e.call([](Client& c, std::uint64_t) {
    std::vector<client::Id32> all;
    all.reserve(c.tables().contacts.size());
    for (const auto& [id, contact] : c.tables().contacts) all.push_back(id);
    return std::pair{c.id(), std::move(all)};
  });
  Json out = Json::array();
  const std::span<const client::Id32> rest(ids);
  for (std::size_t at = 0; at < rest.size(); at += kContactsPerJob) {
    const auto slice = rest.subspan(at, std::min(kContactsPerJob, rest.size() - at));
    const std::vector<ContactRow> rows =
        e.call([slice](Client& c, std::uint64_t) { return contact_rows(c, slice); });
    for (const ContactRow& row : rows) out.push_back(contact_json(own, row));
  }
  return out;
}

namespace {

// One client action on a contact, answered with {}.
template <class F>
Answer on_contact(Engine& e, const Json& p, F action) {
  auto id = hex_param<32>(p, "identity");
  if (!id) return std::unexpected(id.error());
  e.call([id = *id, action](Client& c, std::uint64_t) { action(c, id); });
  return Json::object();
}

}  // namespace

Answer contact_accept(Engine& e, const Json& params) {
  return on_contact(e, params, [](Client& c, const client::Id32& id) { c.accept_request(id); });
}

Answer contact_block(Engine& e, const Json& params) {
  const bool on = flag_on(params, "on");
  return on_contact(e, params, [on](Client& c, const client::Id32& id) { c.set_blocked(id, on); });
}

Answer contact_ack_key(Engine& e, const Json& params) {
  return on_contact(e, params, [](Client& c, const client::Id32& id) { c.ack_key_change(id); });
}

Answer delete_contact(Engine& e, const Json& p) {
  auto id = hex_param<32>(p, "identity");
  if (!id) return std::unexpected(id.error());
  const bool ok =
      e.call([id = *id](Client& c, std::uint64_t now) { return c.delete_contact(now, id); });
  offline_refresh_call(e);
  return Json{{"ok", ok}};
}

namespace {

// A text member, or nothing when it is absent or no string.
std::optional<std::string> opt_text(const Json& p, std::string_view key) {
  auto t = str_param(p, key);
  return t ? std::optional<std::string>(std::move(*t)) : std::nullopt;
}

// A wrong code changes nothing and sends nothing: it is checked before the mark
// is touched, since the client's own call reports an already verified contact as
// verified whatever code it is given.
Json verify_in_job(Client& c, std::uint64_t now, const client::Id32& id, bool on,
                   const std::optional<std::string>& code, bool attest) {
  const auto mismatch = [](bool verified) {
    return Json{{"mismatch", true}, {"verified", verified}};
  };
  const bool checked = code && on;
  if (checked && !c.code_matches(id, *code)) return mismatch(c.is_verified(id));
  const bool verified = c.set_verified(id, on, code);
  if (checked && !verified) return mismatch(false);
  client::set_ip_verified(c, now, id, verified);
  const bool sent = verified && attest && c.send_verify_attest(id);
  return Json{{"verified", verified}, {"attestSent", sent}};
}

}  // namespace

Answer verify(Engine& e, const Json& p) {
  auto id = hex_param<32>(p, "identity");
  if (!id) return std::unexpected(id.error());
  const bool on = flag_on(p, "on");
  std::optional<std::string> code = opt_text(p, "code");
  const bool attest = flag_off(p, "attest");
  return e.call([=, id = *id](Client& c, std::uint64_t now) {
    return verify_in_job(c, now, id, on, code, attest);
  });
}

Answer accept_attest(Engine& e, const Json& p) {
  auto id = hex_param<32>(p, "identity");
  if (!id) return std::unexpected(id.error());
  const bool v = e.call([id = *id](Client& c, std::uint64_t now) {
    const bool ok = c.accept_attest(id);
    if (ok) client::set_ip_verified(c, now, id, true);
    return ok;
  });
  return Json{{"verified", v}};
}

}  // namespace wxr::api::conv

// ---- Invitations ----

namespace wxr::api::conv {

namespace {

constexpr std::uint64_t kSingleMinS = 60;
constexpr std::uint64_t kSingleMaxS = 86'400;
constexpr std::uint64_t kExpiryGraceS = 300;
constexpr std::array<std::uint32_t, 5> kUseLimits{0, 10, 50, 100, 500};

EngineError not_found() { return EngineError::coded("NOT_FOUND", "not a multi-use invite"); }

std::string_view kind_word(std::uint8_t kind) {
  switch (kind) {
    case client::InviteKind::kEvent:
      return "event";
    case client::InviteKind::kChannel:
      return "channel";
    case client::InviteKind::kLive:
      return "live";
    default:
      return "group";  // the client treats any other kind as a group
  }
}

// What "invite.create" asks for, read and checked on the calling thread.
struct CreateAsk {
  std::optional<std::uint64_t> ttl_s;
  std::optional<client::Id16> target;
  std::uint32_t limit = 0;
  bool approval = false;
  bool link = false;
  std::uint8_t kind = 0;
};

std::expected<std::uint32_t, EngineError> use_limit(const Json& p) {
  const std::uint64_t n = count_member(p, "maxUses").value_or(0);
  const bool allowed = n <= std::numeric_limits<std::uint32_t>::max() &&
                       std::find(kUseLimits.begin(), kUseLimits.end(), n) != kUseLimits.end();
  if (!allowed) {
    return std::unexpected(
        EngineError::coded("BAD", "maxUses must be 0 (off), 10, 50, 100 or 500"));
  }
  return static_cast<std::uint32_t>(n);
}

std::expected<CreateAsk, EngineError> read_create(const Json& p) {
  auto chat = opt_hex_param<16>(p, "chatId");
  if (!chat) return std::unexpected(chat.error());
  CreateAsk ask;
  if (const auto ms = count_member(p, "ttlMs")) ask.ttl_s = *ms / 1000;
  const auto text = str_param(p, "kind");
  const std::string kind_text = text ? *text : std::string();
  ask.link = kind_text == "link";
  ask.kind = client::InviteKind::parse(kind_text);
  if (ask.kind == client::InviteKind::kOther && *chat && kind_text.empty()) {
    ask.kind = client::InviteKind::kGroup;
  }
  auto target = opt_hex_param<16>(p, "target");
  if (!target) return std::unexpected(target.error());
  ask.target = *target ? *target : *chat;
  auto limit = use_limit(p);
  if (!limit) return std::unexpected(limit.error());
  ask.limit = *limit;
  ask.approval = flag_off(p, "approval");
  return ask;
}

bool multi_kind(std::uint8_t kind) {
  return kind >= client::InviteKind::kGroup && kind <= client::InviteKind::kLive;
}

std::optional<invite::Invite> create_in_job(Client& c, std::uint64_t now, const CreateAsk& a) {
  if (multi_kind(a.kind)) {
    if (!a.target) return std::nullopt;
    return c.create_multi_invite(now, a.kind, *a.target, a.ttl_s.value_or(0), a.limit, a.approval);
  }
  if (a.link) return c.create_link_invite(now);
  const std::uint64_t ttl = a.ttl_s ? std::clamp(*a.ttl_s, kSingleMinS, kSingleMaxS) : kSingleMaxS;
  return c.create_invite_with(now, ttl, 0);
}

// "id", "link", "code" and "expiresAt" of an invite made in this job.
Json invite_basics(Client& c, std::uint64_t now, const invite::Invite& inv) {
  return Json{{"id", hex_lower(client::invite_key<16>(inv.secret, "psk-id").view())},
              {"link", inv.to_link()},
              {"code", c.invite_code(now, inv)},
              {"expiresAt", inv.expiry * 1000}};
}

EngineError not_allowed() { return EngineError::coded("NOT_ALLOWED", "cannot create this invite"); }

}  // namespace

Answer invite_create(Engine& e, const Json& p) {
  auto ask = read_create(p);
  if (!ask) return std::unexpected(ask.error());
  auto answer = e.call([a = *ask](Client& c, std::uint64_t now) -> std::optional<Json> {
    const std::optional<invite::Invite> inv = create_in_job(c, now, a);
    if (!inv) return std::nullopt;
    const bool multi = multi_kind(a.kind);
    Json o = invite_basics(c, now, *inv);
    o["addrs"] = std::min(inv->cands.size(), invite::kMaxCands);
    o["multi"] = multi;
    o["maxUses"] = a.limit;
    o["approval"] = a.approval && multi;
    return o;
  });
  if (!answer) return std::unexpected(not_allowed());
  return std::move(*answer);
}

namespace {

EngineError invite_error(invite::InviteError err) {
  const std::string_view name = invite::name(err);
  std::string code = "INVITE_";
  for (const char ch : name)
    code += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return EngineError::coded(code, name);
}

}  // namespace

Answer invite_redeem(Engine& e, const Json& p) {
  auto link = str_param(p, "link");
  if (!link) return std::unexpected(link.error());
  const bool as_device = flag_off(p, "asDevice");
  auto r = e.call([link = std::move(*link), as_device](
                      Client& c, std::uint64_t now) -> std::expected<Json, invite::InviteError> {
    auto inv = invite::Invite::from_link(link);
    if (!inv) return std::unexpected(inv.error());
    auto accepted = as_device ? c.accept_link_invite(now, link) : c.accept_invite(now, link);
    if (!accepted) return std::unexpected(accepted.error());
    return Json{{"inviter", hex_lower(inv->inviter)},
                {"chatId", hex_lower(client::direct_conv(c.id(), inv->inviter))}};
  });
  if (!r) return std::unexpected(invite_error(r.error()));
  return std::move(*r);
}

Answer invite_redeem_code(Engine& e, const Json& p) {
  auto code = str_param(p, "code");
  if (!code) return std::unexpected(code.error());
  const bool as_device = flag_off(p, "asDevice");
  const bool ok = e.call([code = std::move(*code), as_device](Client& c, std::uint64_t now) {
    return c.redeem_code(now, code, as_device);
  });
  if (!ok) return std::unexpected(EngineError::coded("INVITE_MALFORMED", "not a Wexmor code"));
  return Json::object();
}

Answer invite_info(Engine& e, const Json& p) {
  auto id = hex_param<16>(p, "id");
  if (!id) return std::unexpected(id.error());
  auto view = e.call([id = *id](Client& c, std::uint64_t now) -> std::optional<Json> {
    const std::optional<client::MultiInvite> m = c.multi_invite_info(id);
    if (!m) return std::nullopt;
    return Json{{"kind", kind_word(m->kind)},
                {"target", hex_lower(m->target)},
                {"expiresAt", m->expiry * 1000},
                {"uses", m->uses},
                {"maxUses", m->use_limit},
                {"approval", (m->flags & client::MultiInvite::kFlagApproval) != 0},
                {"revoked", (m->flags & client::MultiInvite::kFlagRevoked) != 0},
                {"state", invite_state(*m, now)}};
  });
  if (!view) return std::unexpected(not_found());
  return std::move(*view);
}

Answer invite_rotate(Engine& e, const Json& p) {
  auto id = hex_param<16>(p, "id");
  if (!id) return std::unexpected(id.error());
  auto answer = e.call([id = *id](Client& c, std::uint64_t now) -> std::optional<Json> {
    const std::optional<invite::Invite> inv = c.rotate_multi_invite(now, id);
    if (!inv) return std::nullopt;
    return invite_basics(c, now, *inv);
  });
  if (!answer) return std::unexpected(not_found());
  return std::move(*answer);
}

Answer invite_revoke(Engine& e, const Json& p) {
  auto id = hex_param<16>(p, "id");
  if (!id) return std::unexpected(id.error());
  e.call([id = *id](Client& c, std::uint64_t) {
    if (!c.revoke_multi_invite(id)) c.revoke_invite(id);
  });
  return Json::object();
}

Answer invite_lobby(Engine& e, const Json&) {
  const auto waiting = e.call([](Client& c, std::uint64_t) { return c.join_lobby(); });
  Json out = Json::array();
  for (const auto& [identity, target] : waiting)
    out.push_back({{"identity", hex_lower(identity)}, {"target", hex_lower(target)}});
  return out;
}

namespace {

Answer decide(Engine& e, const Json& p, bool approve) {
  auto identity = hex_param<32>(p, "identity");
  if (!identity) return std::unexpected(identity.error());
  const bool ok = e.call([id = *identity, approve](Client& c, std::uint64_t now) {
    return approve ? c.approve_joiner(now, id) : c.deny_joiner(id);
  });
  return Json{{"ok", ok}};
}

}  // namespace

Answer invite_approve(Engine& e, const Json& p) { return decide(e, p, true); }
Answer invite_deny(Engine& e, const Json& p) { return decide(e, p, false); }

std::string_view invite_state(const client::MultiInvite& m, std::uint64_t now_us) {
  if ((m.flags & client::MultiInvite::kFlagRevoked) != 0) return "revoked";
  const std::uint64_t now_s = now_us / 1'000'000;
  if (m.expiry <= std::numeric_limits<std::uint64_t>::max() - kExpiryGraceS &&
      now_s >= m.expiry + kExpiryGraceS) {
    return "expired";
  }
  if (m.use_limit >= 1 && m.use_limit - 1 < m.uses) return "used_up";
  return "open";
}

}  // namespace wxr::api::conv

// ---- Vouching and guests ----

namespace wxr::api {

namespace {

}  // namespace

Answer vouch_create(Engine& e, const Json& p) {
  auto subject = conv::hex_param<32>(p, "subject");
  if (!subject) return std::unexpected(subject.error());
  const std::uint64_t now_s = e.now_ms() / 1000;
  const auto a = e.call([s = *subject, now_s](Client& c, std::uint64_t) {
    return attest::Attestation::create(c.identity(), s, now_s).encode();
  });
  return Json{{"a", hex_lower(a)}};
}

Answer vouch_check(Engine& e, const Json& p) {
  auto text = str_param(p, "a");
  if (!text) return std::unexpected(text.error());
  auto bytes = unhex_vec(*text);
  if (!bytes) return std::unexpected(bytes.error());
  const std::optional<attest::Attestation> a = attest::Attestation::decode(*bytes);
  if (!a) return std::unexpected(EngineError::coded("BAD", "malformed"));
  auto from = conv::hex_param<32>(p, "from");
  if (!from) return std::unexpected(from.error());
  const bool trusted = flag_off(p, "voucherVerified");
  return Json{{"counts", a->counts_for_me(e.now_ms() / 1000, *from, trusted)},
              {"voucher", hex_lower(a->attester)},
              {"subject", hex_lower(a->subject)},
              {"ts", a->time}};
}

Answer guest_join(Engine& e, const Json& params) {
  auto link = str_param(params, "link");
  if (!link) return std::unexpected(link.error());
  const auto joined = e.call([l = std::move(*link)](Client& c, std::uint64_t now) {
    return c.accept_guest_invite(now, l);
  });
  if (!joined)
    return std::unexpected(EngineError::coded("INVITE_MALFORMED", invite::name(joined.error())));
  return Json::object();
}

Answer guest_list(Engine& e, const Json&) {
  const auto guests = e.call([](Client& c, std::uint64_t) { return c.guests(); });
  Json list = Json::array();
  for (const auto& [identity, target] : guests) {
    list.push_back(Json{{"identity", hex_lower(identity)}, {"target", hex_lower(target)}});
  }
  return list;
}

}  // namespace wxr::api
