#include "api/events_json.h"

#include <array>
#include <optional>
#include <string_view>

#include "base/wire.h"

namespace wxr::api {

namespace {

using E = ClientEvent;

// An event object under construction; keys sort themselves.
class Ev {
 public:
  explicit Ev(std::string_view type) { o_["type"] = type; }
  Ev& id(std::string_view key, ByteView bytes) {
    o_[std::string(key)] = hex_lower(bytes);
    return *this;
  }
  template <std::size_t N>
  Ev& maybe_id(std::string_view key, const std::optional<ByteArray<N>>& v) {
    o_[std::string(key)] = v ? Json(hex_lower(*v)) : Json();
    return *this;
  }
  Ev& text(std::string_view key, std::string_view t) {
    o_[std::string(key)] = utf8_text(as_bytes(t));
    return *this;
  }
  template <class V>
  Ev& val(std::string_view key, V v) {
    o_[std::string(key)] = v;
    return *this;
  }
  Ev& ids(std::string_view key, const std::vector<ByteArray<32>>& list) {
    Json a = Json::array();
    for (const auto& d : list) a.push_back(hex_lower(d));
    o_[std::string(key)] = std::move(a);
    return *this;
  }
  // The finished object; the builder is spent.
  operator Json() { return std::move(o_); }

 private:
  Json o_ = Json::object();
};

constexpr std::array<std::string_view, 4> kDelivery{"queued", "sent", "delivered", "read"};

std::string_view delivery_word(std::uint8_t state) {
  // A given-up message must not read as read.
  if (state == 9) return "failed";
  return state < kDelivery.size() ? kDelivery[state] : "unknown";
}

std::string_view typing_word(const E::Typing& e) {
  if (e.state >= 2) return "recording";
  return e.on ? "typing" : "off";
}

}  // namespace

Json event_json(const E::Contact& e) {
  return Ev("contact").id("identity", e.identity).text("safetyCode", e.safety_code);
}
Json event_json(const E::Connected& e) {
  return Ev("connected").id("identity", e.identity).val("relayed", e.relayed);
}
Json event_json(const E::Disconnected& e) { return Ev("disconnected").id("identity", e.identity); }
Json event_json(const E::Message& e) {
  return Ev("message")
      .id("conv", e.conv)
      .id("from", e.from)
      .id("id", e.id)
      .val("body", utf8_text(e.body));
}
Json event_json(const E::Status& e) {
  return Ev("status").id("id", e.id).id("to", e.to).val("state", delivery_word(e.state));
}
Json event_json(const E::FileOffered& e) {
  return Ev("fileOffered")
      .id("conv", e.conv)
      .id("from", e.from)
      .id("file", e.manifest.id())
      .text("name", e.name)
      .val("size", e.manifest.size);
}
Json event_json(const E::FileComplete& e) { return Ev("fileComplete").id("file", e.file); }
Json event_json(const E::ConnectFailed&) { return Ev("connectFailed"); }
Json event_json(const E::InviteRefused& e) { return Ev("inviteRefused").text("reason", e.reason); }
Json event_json(const E::ClockSkew& e) { return Ev("clockSkew").val("peerAheadS", e.peer_ahead_s); }
Json event_json(const E::InviteStatus& e) {
  return Ev("inviteStatus")
      .id("inviter", e.inviter)
      .text("reason", e.reason)
      .maybe_id("group", e.group);
}
Json event_json(const E::JoinRequest& e) {
  return Ev("joinRequest").id("target", e.target).id("identity", e.identity);
}
Json event_json(const E::PathValidated& e) {
  return Ev("connected").id("identity", e.identity).val("relayed", false);
}
Json event_json(const E::ContactAgain& e) { return Ev("contactAgain").id("identity", e.identity); }
Json event_json(const E::VerifyAttested& e) {
  return Ev("verifyAttested").id("identity", e.identity);
}
Json event_json(const E::KeyChanged& e) {
  return Ev("keyChanged").id("identity", e.identity).val("wasVerified", e.was_verified);
}
Json event_json(const E::Profile& e) {
  return Ev("profile").id("identity", e.identity).text("name", e.name);
}
Json event_json(const E::DevicesChanged& e) {
  return Ev("devicesChanged")
      .id("account", e.account)
      .ids("added", e.added)
      .ids("revoked", e.revoked);
}
Json event_json(const E::DeviceRevoked& e) { return Ev("deviceRevoked").id("device", e.device); }
Json event_json(const E::SelfRevoked&) { return Ev("selfRevoked"); }
Json event_json(const E::Account&) { return Ev("account"); }
Json event_json(const E::LinkPending& e) {
  return Ev("linkPending").id("device", e.device).val("unlockAt", e.unlock_at * 1000);
}
Json event_json(const E::LinkOutcome& e) {
  using R = E::LinkOutcome::Result;
  return Ev("linkOutcome")
      .id("inviter", e.inviter)
      .text("outcome", e.result == R::Approved  ? "approved"
                       : e.result == R::Refused ? "refused"
                                                : "timedOut");
}
Json event_json(const E::GroupJoined& e) {
  return Ev("groupJoined").id("conv", e.conv).text("name", e.name);
}
Json event_json(const E::GroupChanged& e) { return Ev("groupChanged").id("conv", e.conv); }
Json event_json(const E::Progress& e) {
  return Ev("progress").id("file", e.file).val("have", e.have).val("total", e.total);
}
Json event_json(const E::FileStatus& e) {
  return Ev("fileStatus")
      .id("file", e.file)
      .val("haveBytes", e.have_bytes)
      .val("totalBytes", e.total_bytes)
      .val("rateBps", e.rate_bps)
      .val("sources", e.sources)
      .val("waiting", e.waiting);
}
Json event_json(const E::XferDiag& e) {
  return Ev("xferDiag")
      .val("downloads", e.downloads)
      .val("uploads", e.uploads)
      .val("downBps", e.down_bps)
      .val("upBps", e.up_bps)
      .text("path", e.path)
      .val("rttMs", e.rtt_ms)
      .val("cwnd", e.cwnd)
      .val("lost", e.lost)
      .val("sent", e.sent);
}
Json event_json(const E::BlobHeld& e) {
  return Ev("blobHeld")
      .id("file", e.file)
      .id("holder", e.holder)
      .val("chunks", e.chunks)
      .val("total", e.total);
}
Json event_json(const E::Mailbox& e) { return Ev("mailbox").val("count", e.count); }
Json event_json(const E::Typing& e) {
  return Ev("typing")
      .id("identity", e.identity)
      .id("conv", e.conv)
      .val("on", e.on)
      .val("state", typing_word(e));
}
Json event_json(const E::Wake& e) {
  return Ev("wake").id("identity", e.identity).id("token", e.token);
}
Json event_json(const E::HistorySync& e) {
  return Ev("historySync")
      .id("from", e.from)
      .val("have", e.have)
      .val("total", e.total)
      .val("done", e.done)
      .val("failed", e.failed)
      .val("chats", e.chats)
      .val("messages", e.messages);
}
Json event_json(const E::DirectConsentNeeded& e) {
  return Ev("directConsentNeeded").id("identity", e.identity).val("nearby", e.nearby);
}
Json event_json(const E::Rendezvous& e) {
  return Ev("rendezvous").val("cands", e.cands).val("symmetric", e.symmetric);
}
Json event_json(const E::ConnectProgress& e) {
  return Ev("connectProgress").text("stage", e.stage).val("ms", e.ms);
}
Json event_json(const E::CodeResolved& e) {
  return Ev("codeResolved").id("inviter", e.inviter).maybe_id("group", e.group);
}
Json event_json(const E::GuestSession& e) {
  return Ev("guestSession").id("identity", e.identity).id("target", e.target).val("host", e.host);
}
Json event_json(const E::CodeFailed& e) { return Ev("codeFailed").text("reason", e.reason); }
Json event_json(const E::Diag& e) { return Ev("diag").text("line", e.line); }
Json event_json(const E::Meet& e) {
  return Ev("meet").id("peer", e.peer).val("data", b64encode(e.data)).val("r", e.reliable);
}

Json event_json(const E::StoreDamaged& e) {
  Json files = Json::array();
  for (const std::string& f : e.files) files.push_back(f);
  return Ev("storeDamaged").val("files", std::move(files));
}

std::string event_text(const Json& event) {
  return event.dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace wxr::api
