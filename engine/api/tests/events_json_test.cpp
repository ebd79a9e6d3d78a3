#include "api/events_json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/wire.h"

namespace wxr::api {
namespace {

using E = ClientEvent;

template <class T>
concept HasJson = requires(const T& e) {
  event_json(e);
};

// Every kind converts except the two the pump routes itself.
template <std::size_t... I>
constexpr bool only_routed_kinds_lack_json(std::index_sequence<I...>) {
  using V = decltype(ClientEvent::v);
  return ((HasJson<std::variant_alternative_t<I, V>> !=
           kRoutedKind<std::variant_alternative_t<I, V>>)&&...);
}
static_assert(only_routed_kinds_lack_json(std::make_index_sequence<client::kEventKinds>{}));
static_assert(!HasJson<E::Datagram> && !HasJson<E::MeetMedia>);

ByteArray<32> id32(std::uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return a;
}
ByteArray<16> id16(std::uint8_t b) {
  ByteArray<16> a;
  a.fill(b);
  return a;
}

const std::string Fffd = "\xEF\xBF\xBD";  // U+FFFD
const std::string A(64, 'a'), B(64, 'b'), C(32, 'c'), D(32, 'd');

std::string text_of(const ClientEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (HasJson<std::decay_t<decltype(v)>>) {
          return event_text(event_json(v));
        } else {
          return "routed";
        }
      },
      e.v);
}

files::Manifest manifest(std::uint64_t size) {
  files::Manifest m;
  m.size = size;
  m.root.fill(7);
  return m;
}

TEST(EventJson, GoldenTextOfEveryConvertibleKind) {
  const std::string file_id = hex_lower(manifest(1234).id());
  struct Case {
    ClientEvent event;
    std::string text;
  };
  std::vector<Case> cases;
  const auto add = [&](auto v, std::string text) {
    cases.push_back({{std::move(v)}, std::move(text)});
  };
  add(E::Contact{id32(0xaa), "12345 67890"},
      R"({"identity":")" + A + R"(","safetyCode":"12345 67890","type":"contact"})");
  add(E::Connected{id32(0xaa), true},
      R"({"identity":")" + A + R"(","relayed":true,"type":"connected"})");
  add(E::Disconnected{id32(0xaa)}, R"({"identity":")" + A + R"(","type":"disconnected"})");
  add(E::Message{id16(0xcc), id32(0xaa), id16(0xdd), Bytes{'h', 'i'}},
      R"({"body":"hi","conv":")" + C + R"(","from":")" + A + R"(","id":")" + D +
          R"(","type":"message"})");
  add(E::Message{id16(0xcc), id32(0xaa), id16(0xdd), Bytes{0xC0, 0xAF}},
      R"({"body":")" + Fffd + Fffd + R"(","conv":")" + C + R"(","from":")" + A + R"(","id":")" + D +
          R"(","type":"message"})");
  add(E::Message{id16(0xcc), id32(0xaa), id16(0xdd), Bytes{0xF0, 0x9F, 0x98}},
      R"({"body":")" + Fffd + R"(","conv":")" + C + R"(","from":")" + A + R"(","id":")" + D +
          R"(","type":"message"})");
  add(E::Status{id16(0xdd), id32(0xbb), 2},
      R"({"id":")" + D + R"(","state":"delivered","to":")" + B + R"(","type":"status"})");
  add(E::Status{id16(0xdd), id32(0xbb), 9},
      R"({"id":")" + D + R"(","state":"failed","to":")" + B + R"(","type":"status"})");
  add(E::FileOffered{id16(0xcc), id32(0xaa), manifest(1234), "a.txt"},
      R"({"conv":")" + C + R"(","file":")" + file_id + R"(","from":")" + A +
          R"(","name":"a.txt","size":1234,"type":"fileOffered"})");
  add(E::FileComplete{id32(0xbb)}, R"({"file":")" + B + R"(","type":"fileComplete"})");
  add(E::ConnectFailed{id32(0xbb)}, R"({"type":"connectFailed"})");
  add(E::InviteRefused{"busy"}, R"({"reason":"busy","type":"inviteRefused"})");
  add(E::ClockSkew{-42}, R"({"peerAheadS":-42,"type":"clockSkew"})");
  add(E::InviteStatus{id32(0xaa), "used_up", std::nullopt},
      R"({"group":null,"inviter":")" + A + R"(","reason":"used_up","type":"inviteStatus"})");
  add(E::InviteStatus{id32(0xaa), "admitted", id16(0xcc)},
      R"({"group":")" + C + R"(","inviter":")" + A +
          R"(","reason":"admitted","type":"inviteStatus"})");
  add(E::JoinRequest{id16(0xcc), id32(0xaa)},
      R"({"identity":")" + A + R"(","target":")" + C + R"(","type":"joinRequest"})");
  add(E::PathValidated{id32(0xaa)},
      R"({"identity":")" + A + R"(","relayed":false,"type":"connected"})");
  add(E::ContactAgain{id32(0xaa)}, R"({"identity":")" + A + R"(","type":"contactAgain"})");
  add(E::VerifyAttested{id32(0xaa)}, R"({"identity":")" + A + R"(","type":"verifyAttested"})");
  add(E::KeyChanged{id32(0xaa), true},
      R"({"identity":")" + A + R"(","type":"keyChanged","wasVerified":true})");
  add(E::Profile{id32(0xaa), "Ann \"Q\""},
      R"({"identity":")" + A + R"(","name":"Ann \"Q\"","type":"profile"})");
  add(E::DevicesChanged{id32(0xaa), {}, {id32(0xbb)}}, R"({"account":")" + A +
                                                           R"(","added":[],"revoked":[")" + B +
                                                           R"("],"type":"devicesChanged"})");
  add(E::DeviceRevoked{id32(0xbb)}, R"({"device":")" + B + R"(","type":"deviceRevoked"})");
  add(E::SelfRevoked{}, R"({"type":"selfRevoked"})");
  add(E::Account{}, R"({"type":"account"})");
  add(E::LinkPending{id32(0xbb), 2},
      R"({"device":")" + B + R"(","type":"linkPending","unlockAt":2000})");
  add(E::GroupJoined{id16(0xcc), "G"},
      R"({"conv":")" + C + R"(","name":"G","type":"groupJoined"})");
  add(E::GroupChanged{id16(0xcc)}, R"({"conv":")" + C + R"(","type":"groupChanged"})");
  add(E::Progress{id32(0xbb), 3, 9},
      R"({"file":")" + B + R"(","have":3,"total":9,"type":"progress"})");
  add(E::FileStatus{id32(0xbb), 10, 20, 30, 4, true},
      R"({"file":")" + B +
          R"(","haveBytes":10,"rateBps":30,"sources":4,"totalBytes":20,"type":"fileStatus","waiting":true})");
  add(E::XferDiag{1, 2, 3, 4, "relayed", 5, 6, 7, 8},
      R"({"cwnd":6,"downBps":3,"downloads":1,"lost":7,"path":"relayed","rttMs":5,"sent":8,"type":"xferDiag","upBps":4,"uploads":2})");
  add(E::BlobHeld{id32(0xbb), id32(0xaa), 5, 6},
      R"({"chunks":5,"file":")" + B + R"(","holder":")" + A + R"(","total":6,"type":"blobHeld"})");
  add(E::Mailbox{3}, R"({"count":3,"type":"mailbox"})");
  add(E::Typing{id32(0xaa), id16(0xcc), true, 2},
      R"({"conv":")" + C + R"(","identity":")" + A +
          R"(","on":true,"state":"recording","type":"typing"})");
  add(E::Typing{id32(0xaa), id16(0xcc), true, 1},
      R"({"conv":")" + C + R"(","identity":")" + A +
          R"(","on":true,"state":"typing","type":"typing"})");
  add(E::Typing{id32(0xaa), id16(0xcc), false, 0},
      R"({"conv":")" + C + R"(","identity":")" + A +
          R"(","on":false,"state":"off","type":"typing"})");
  add(E::Wake{id32(0xaa), {}}, R"({"identity":")" + A + R"(","token":"","type":"wake"})");
  add(E::Wake{id32(0xaa), {0x0f, 0xa0}},
      R"({"identity":")" + A + R"(","token":"0fa0","type":"wake"})");
  add(E::HistorySync{id32(0xaa), 1, 2, true, false, 3, 4},
      R"({"chats":3,"done":true,"failed":false,"from":")" + A +
          R"(","have":1,"messages":4,"total":2,"type":"historySync"})");
  add(E::DirectConsentNeeded{id32(0xaa), true},
      R"({"identity":")" + A + R"(","nearby":true,"type":"directConsentNeeded"})");
  add(E::Rendezvous{id32(0xbb), {}, 3, true},
      R"({"cands":3,"symmetric":true,"type":"rendezvous"})");
  add(E::ConnectProgress{id32(0xbb), "relay", 1500},
      R"({"ms":1500,"stage":"relay","type":"connectProgress"})");
  add(E::CodeResolved{id32(0xaa), std::nullopt},
      R"({"group":null,"inviter":")" + A + R"(","type":"codeResolved"})");
  add(E::GuestSession{id32(0xaa), id16(0xcc), true},
      R"({"host":true,"identity":")" + A + R"(","target":")" + C + R"(","type":"guestSession"})");
  add(E::CodeFailed{"expired"}, R"({"reason":"expired","type":"codeFailed"})");
  add(E::Diag{"dht=3 \xFF"}, R"({"line":"dht=3 )" + Fffd + R"(","type":"diag"})");
  add(E::StoreDamaged{{"n01", "n02"}}, R"({"files":["n01","n02"],"type":"storeDamaged"})");
  for (const auto& [result, word] : {std::pair{E::LinkOutcome::Result::Approved, "approved"},
                                     {E::LinkOutcome::Result::Refused, "refused"},
                                     {E::LinkOutcome::Result::TimedOut, "timedOut"}}) {
    add(E::LinkOutcome{id32(0xaa), result}, R"({"inviter":")" + A + R"(","outcome":")" +
                                                std::string(word) + R"(","type":"linkOutcome"})");
  }
  const std::pair<Bytes, std::string> meets[] = {
      {{}, ""}, {{0x01}, "AQ=="}, {{0x01, 0x02}, "AQI="}, {{0x01, 0x02, 0x03}, "AQID"}};
  for (const auto& [data, b64] : meets) {
    add(E::Meet{id32(0xaa), data, true},
        R"({"data":")" + b64 + R"(","peer":")" + A + R"(","r":true,"type":"meet"})");
  }
  add(E::Meet{id32(0xaa), {0xfb, 0xff}, false},
      R"({"data":"+/8=","peer":")" + A + R"(","r":false,"type":"meet"})");

  std::set<std::size_t> kinds;
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.event), c.text) << "kind " << c.event.kind();
    kinds.insert(c.event.kind());
  }
  EXPECT_EQ(kinds.size(), client::kEventKinds - 2) << "a convertible kind has no golden row";
}

}  // namespace
}  // namespace wxr::api
