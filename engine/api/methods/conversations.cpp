#include "api/methods/conversations.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "api/features_search.h"
#include "base/wire.h"
#include "messaging/envelope.h"

namespace wxr::api {

namespace conv {

namespace {

constexpr std::array<std::string_view, 4> kStateWords{"queued", "sent", "delivered", "read"};
constexpr std::uint8_t kFailedState = static_cast<std::uint8_t>(OutState::Failed);
constexpr std::size_t kDefaultPage = 200;
constexpr std::size_t kMaxPage = 1000;

Json entry_view(const Client& c, const Entry& e) {
  const bool mine = e.sender == c.id();
  return Json{{"id", hex_lower(e.message_id)},
              {"author", hex_lower(e.sender)},
              {"mine", mine},
              {"lamport", e.counter},
              {"ts", e.time_ms},
              {"body", utf8_text(e.body)},
              {"state", mine ? entry_word(c.message_state(e.message_id)) : ""}};
}

// A one-to-one conversation about to be written to: its log exists and the peer's
// pending request is accepted, so the client knows whom the message is for.
void prepare_direct(Client& c, const ConvId& conv, const client::Id32& peer) {
  auto& logs = c.tables().logs;
  if (!logs.contains(conv)) {
    std::vector<Identity32> members{c.id(), peer};
    std::sort(members.begin(), members.end());
    ConversationLog log;
    log.set_members(std::move(members));
    logs.emplace(conv, std::move(log));
  }
  if (c.is_quarantined(peer)) c.accept_request(peer);
}

}  // namespace

Answer send(Engine& e, const Json& p) {
  auto conv = hex_param<16>(p, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto body = str_param(p, "body");
  if (!body) return std::unexpected(body.error());
  // A receiver drops a chat body over the envelope's limit: refuse it here rather than
  // queue and show a message nobody can read.
  if (body->size() > envelope::kMaxBody) return std::unexpected(EngineError::invalid("too large"));
  auto peer = opt_hex_param<32>(p, "peer");
  if (!peer) return std::unexpected(peer.error());
  auto sent = e.call([conv = *conv, body = std::move(*body), peer = *peer](
                         Client& c, std::uint64_t now) -> std::optional<Json> {
    if (peer && conv == client::direct_conv(c.id(), *peer)) prepare_direct(c, conv, *peer);
    const auto id = c.send_message(now, conv, as_bytes(body));
    if (!id) return std::nullopt;
    return Json{{"id", hex_lower(*id)}, {"state", send_word(c.message_state(*id))}};
  });
  if (!sent) {
    return std::unexpected(
        EngineError::coded("SEND_FAILED", "unknown conversation or device revoked"));
  }
  return std::move(*sent);
}

Answer read(Engine& e, const Json& p) {
  auto conv = hex_param<16>(p, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto id = hex_param<16>(p, "id");
  if (!id) return std::unexpected(id.error());
  e.call([conv = *conv, id = *id](Client& c, std::uint64_t) { c.mark_read(conv, id); });
  return Json::object();
}

namespace {

// The "before" cursor: none for absent or null, else an object with a
// non-negative integer "lamport", an "author" and an "id".
std::expected<std::optional<EntryKey>, EngineError> cursor(const Json& p) {
  if (!p.is_object()) return std::nullopt;
  const auto it = p.find("before");
  if (it == p.end() || it->is_null()) return std::nullopt;
  const std::optional<std::uint64_t> lamport = count_member(*it, "lamport");
  if (!lamport) return std::unexpected(EngineError::coded("BAD", "before.lamport"));
  auto author = hex_param<32>(*it, "author");
  if (!author) return std::unexpected(author.error());
  auto id = hex_param<16>(*it, "id");
  if (!id) return std::unexpected(id.error());
  return EntryKey{*lamport, *author, *id};
}

}  // namespace

Answer messages(Engine& e, const Json& p) {
  auto conv = hex_param<16>(p, "conv");
  if (!conv) return std::unexpected(conv.error());
  const std::size_t limit = page_size(p);
  auto before = cursor(p);
  if (!before) return std::unexpected(before.error());
  return e.call([conv = *conv, limit, before = *before](Client& c, std::uint64_t) {
    return messages_page(c, conv, before, limit);
  });
}

Answer unread(Engine& e, const Json& p) {
  if (auto conv = opt_hex_param<16>(p, "conv"); !conv) {
    return std::unexpected(conv.error());
  } else if (*conv) {
    const std::size_t n =
        e.call([id = **conv](Client& c, std::uint64_t) { return c.unread_count(id); });
    return Json{{"conv", hex_lower(**conv)}, {"count", n}};
  }
  return e.call([](Client& c, std::uint64_t) {
    Json convs = Json::array();
    std::uint64_t total = 0;
    for (const auto& [id, n] : c.unread_all()) {
      if (n == 0) continue;
      convs.push_back({{"conv", hex_lower(id)}, {"count", n}});
      total += n;
    }
    return Json{{"convs", std::move(convs)}, {"total", total}};
  });
}

Answer forget(Engine& e, const Json& p) {
  auto conv = hex_param<16>(p, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto id = hex_param<16>(p, "id");
  if (!id) return std::unexpected(id.error());
  const bool deleted = e.call(
      [conv = *conv, id = *id](Client& c, std::uint64_t) { return c.forget_message(conv, id); });
  // A forgotten message must never come back as a search hit.
  if (deleted) features::drop_search_index(e);
  return Json{{"deleted", deleted}};
}

Answer active_since(Engine& e, const Json& p) {
  const std::uint64_t since = count_member(p, "ts").value_or(0);
  return e.call([since](Client& c, std::uint64_t) {
    Json out = Json::array();
    for (const auto& [id, log] : c.tables().logs) {
      bool active = false;
      for (std::size_t i = 0; i < log.size() && !active; ++i) {
        const EntryHead h = log.head(i);
        active = h.sender != c.id() && h.time_ms >= since;
      }
      if (active) out.push_back(hex_lower(id));
    }
    return out;
  });
}

Json messages_page(const Client& c, const ConvId& conv, const std::optional<EntryKey>& before,
                   std::size_t limit) {
  Json out = Json::array();
  for (const Entry& entry : c.entries_page(conv, before, limit))
    out.push_back(entry_view(c, entry));
  return out;
}

std::string_view send_word(std::uint8_t state) {
  if (state == kFailedState) return "failed";
  return state < kStateWords.size() ? kStateWords[state] : "queued";
}

std::string_view entry_word(std::uint8_t state) {
  if (state == kFailedState) return "failed";
  // A message of this device with no delivery record was never queued: showing it
  // as sent would hide that it never left.
  return state < kStateWords.size() ? kStateWords[state] : "unknown";
}

std::size_t page_size(const Json& params) {
  const std::optional<std::uint64_t> n = count_member(params, "limit");
  if (!n) return kDefaultPage;
  return *n == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxPage));
}

Bytes app_sig_message(std::string_view text) {
  constexpr std::string_view kDomain = "wexmor/v1/app-sig|";
  Bytes out(kDomain.size() + text.size());
  std::copy(kDomain.begin(), kDomain.end(), out.begin());
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(kDomain.size()));
  return out;
}

}  // namespace conv

}  // namespace wxr::api
