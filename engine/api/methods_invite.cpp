// The invitation methods: creating, redeeming, reading, rotating and revoking
// invites, and the lobby of joiners waiting for approval.
#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <utility>

#include "api/engine.h"
#include "api/methods_conv.h"
#include "base/wire.h"
#include "client/derive.h"
#include "client/invites.h"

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
  const bool ok = e.call(
      [code = std::move(*code)](Client& c, std::uint64_t now) { return c.redeem_code(now, code); });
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
