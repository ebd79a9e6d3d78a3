#pragma once
// The engine's contact and invitation methods: the contact list and its actions,
// verification, invitations and their lobby, vouching (a signed statement that a
// key belongs to someone this user knows, and whether one counts here; neither
// stores anything), and guest sessions of multi-use invites.
#include <cstdint>
#include <expected>
#include <string_view>

#include "api/method_table.h"
#include "client/state.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

namespace conv {

// "revoked", "expired" (from 300 s past the expiry), "used_up" (a limit of at least
// 1 that the uses reached) or "open", at now in microseconds.
[[nodiscard]] std::string_view invite_state(const client::MultiInvite& m, std::uint64_t now_us);

// The handlers of the method table (api/method_table.cpp).
// Invitations and their lobby.
[[nodiscard]] Answer invite_create(Engine& e, const Json& p);
[[nodiscard]] Answer invite_redeem(Engine& e, const Json& p);
[[nodiscard]] Answer invite_redeem_code(Engine& e, const Json& p);
[[nodiscard]] Answer invite_info(Engine& e, const Json& p);
[[nodiscard]] Answer invite_rotate(Engine& e, const Json& p);
[[nodiscard]] Answer invite_revoke(Engine& e, const Json& p);
[[nodiscard]] Answer invite_lobby(Engine& e, const Json& p);
[[nodiscard]] Answer invite_approve(Engine& e, const Json& p);
[[nodiscard]] Answer invite_deny(Engine& e, const Json& p);
// Contacts.
[[nodiscard]] Answer contacts(Engine& e, const Json& p);
[[nodiscard]] Answer contact_accept(Engine& e, const Json& p);
[[nodiscard]] Answer contact_block(Engine& e, const Json& p);
[[nodiscard]] Answer contact_ack_key(Engine& e, const Json& p);
[[nodiscard]] Answer delete_contact(Engine& e, const Json& p);
[[nodiscard]] Answer verify(Engine& e, const Json& p);
[[nodiscard]] Answer accept_attest(Engine& e, const Json& p);

}  // namespace conv

[[nodiscard]] std::expected<Json, EngineError> vouch_create(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> vouch_check(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> guest_join(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> guest_list(Engine& e, const Json& p);

}  // namespace wxr::api
