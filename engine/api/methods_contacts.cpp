// The contact, device and identity methods: the contact list and its actions,
// verification, the own account's devices, application signatures and the name.
#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "api/contacts_view.h"
#include "api/engine.h"
#include "api/methods_conv.h"
#include "base/wire.h"
#include "client/client_api_seams.h"
#include "keys/crypto.h"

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

Answer devices(Engine& e, const Json&) {
  return e.call([](Client& c, std::uint64_t) {
    Json out = Json::array();
    for (const Client::DeviceInfo& d : c.devices()) {
      out.push_back({{"device", hex_lower(d.device)},
                     {"name", utf8_text(as_bytes(d.name))},
                     {"revoked", d.revoked},
                     {"this", d.this_device}});
    }
    return out;
  });
}

Answer approve_device(Engine& e, const Json& p) {
  auto device = hex_param<32>(p, "device");
  if (!device) return std::unexpected(device.error());
  const bool yes = flag_on(p, "approve");
  const bool ok = e.call(
      [d = *device, yes](Client& c, std::uint64_t now) { return c.approve_link(now, d, yes); });
  if (!ok) {
    return std::unexpected(
        EngineError::coded("NO_PENDING_LINK", "no pending link for this device here"));
  }
  return Json{{"ok", true}};
}

Answer revoke_device(Engine& e, const Json& p) {
  auto device = hex_param<32>(p, "device");
  if (!device) return std::unexpected(device.error());
  const bool ok =
      e.call([d = *device](Client& c, std::uint64_t now) { return c.revoke_device(now, d); });
  if (!ok) {
    return std::unexpected(
        EngineError::coded("NOT_ALLOWED", "only the device holding the account key can revoke"));
  }
  return Json::object();
}

Answer sign(Engine& e, const Json& p) {
  auto msg = str_param(p, "msg");
  if (!msg) return std::unexpected(msg.error());
  return e.call([m = app_sig_message(*msg)](Client& c, std::uint64_t) {
    return Json{{"sig", hex_lower(c.identity().sign(m))}, {"identity", hex_lower(c.id())}};
  });
}

Answer verify_sig(Engine&, const Json& p) {
  auto identity = hex_param<32>(p, "identity");
  if (!identity) return std::unexpected(identity.error());
  auto sig = hex_param<64>(p, "sig");
  if (!sig) return std::unexpected(sig.error());
  auto msg = str_param(p, "msg");
  if (!msg) return std::unexpected(msg.error());
  return Json{{"ok", crypto::verify(*identity, app_sig_message(*msg), *sig)}};
}

Answer set_name(Engine& e, const Json& p) {
  auto name = str_param(p, "name");
  if (!name) return std::unexpected(name.error());
  e.call([n = std::move(*name)](Client& c, std::uint64_t) { c.set_name(n); });
  return Json::object();
}

}  // namespace wxr::api::conv
