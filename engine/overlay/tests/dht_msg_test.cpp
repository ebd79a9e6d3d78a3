#include "overlay/dht_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/tests/test_util.h"
#include "base/wire.h"
#include "overlay/dht_store.h"
#include "overlay/tests/dht_fixture.h"

namespace wxr::dht {
namespace {

using namespace testing;
using test_util::unhex;

NodeId id_of(std::uint8_t fill) {
  NodeId id;
  id.fill(fill);
  return id;
}

const NodeId kSelf = id_of(0xee);
const NodeId kPeer = id_of(0x11);
const SocketAddr kV4 = SocketAddr::v4({192, 0, 2, 1}, 4242);
const SocketAddr kV6 = *SocketAddr::parse("[2001:db8::7]:9000");

Cookie cookie_of(std::uint8_t fill) {
  Cookie c;
  c.fill(fill);
  return c;
}

// The bytes after the 2-byte prefix, as Dht::handle gets them.
Bytes after_prefix(const Bytes& datagram) { return Bytes(datagram.begin() + 2, datagram.end()); }

std::expected<Decoded, DhtMsgError> roundtrip(const DhtMsg& m, std::optional<Cookie> c) {
  const Bytes d = DhtMsg::encode(0x0102030405060708, kPeer, m, c);
  EXPECT_EQ(d[0], 0x01);
  EXPECT_EQ(d[1], kDatagramKind);
  return decode(after_prefix(d), kSelf);
}

std::vector<NodeEntry> nodes(std::size_t n, const SocketAddr& a = kV6) {
  std::vector<NodeEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({id_of(static_cast<std::uint8_t>(i + 1)), a});
  return out;
}

TEST(DhtMsg, EveryMessageRoundTrips) {
  const Record rec = record(key(1), 1, 3, kNow + 60, "value");
  struct Case {
    const char* what;
    DhtMsg msg;
    bool keeps_cookie;
  };
  const Case cases[] = {
      {"ping", {DhtMsg::Ping{}}, false},
      {"find node", {DhtMsg::FindNode{id_of(0x21)}}, false},
      {"find value", {DhtMsg::FindValue{id_of(0x22)}}, false},
      {"store", {DhtMsg::Store{rec}}, true},
      {"pong v4", {DhtMsg::Pong{kV4, false}}, true},
      {"pong v6 relay", {DhtMsg::Pong{kV6, true}}, true},
      {"nodes empty", {DhtMsg::Nodes{kV4, {}, std::nullopt, false}}, true},
      {"nodes full", {DhtMsg::Nodes{kV6, nodes(16), rec, true}}, true},
      {"nodes mixed",
       {DhtMsg::Nodes{kV4, {{id_of(3), kV4}, {id_of(4), kV6}}, std::nullopt, true}},
       true},
      {"stored", {DhtMsg::Stored{true}}, false},
      {"not stored", {DhtMsg::Stored{false}}, false},
  };
  for (const auto& c : cases) {
    for (bool with_cookie : {false, true}) {
      const auto cookie = with_cookie ? std::optional(cookie_of(0x77)) : std::nullopt;
      auto d = roundtrip(c.msg, cookie);
      ASSERT_TRUE(d) << c.what << " error " << int(d.error());
      EXPECT_EQ(d->txid, 0x0102030405060708u) << c.what;
      EXPECT_EQ(d->sender, kPeer) << c.what;
      EXPECT_EQ(d->msg, c.msg) << c.what;
      EXPECT_EQ(d->cookie, c.keeps_cookie ? cookie : std::nullopt) << c.what << with_cookie;
    }
  }
}

TEST(DhtMsg, DatagramLayout) {
  const Bytes ping = DhtMsg::encode(1, kPeer, {DhtMsg::Ping{}}, std::nullopt);
  EXPECT_EQ(hex_lower(ping),
            "012001"
            "0000000000000001" +
                std::string(64, '1'));
  const Bytes pong = DhtMsg::encode(2, kPeer, {DhtMsg::Pong{kV4, true}}, cookie_of(0xcc));
  EXPECT_EQ(hex_lower(ByteView(pong).subspan(43)),
            "04c00002011092"
            "01" +
                std::string(32, 'c'));
  // Lookups are padded with zeros unless they carry a cookie; nothing else is.
  const Bytes find = DhtMsg::encode(3, kPeer, {DhtMsg::FindNode{id_of(9)}}, std::nullopt);
  ASSERT_EQ(find.size(), REQUEST_PAD);
  EXPECT_TRUE(std::all_of(find.begin() + 75, find.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(DhtMsg::encode(3, kPeer, {DhtMsg::FindValue{id_of(9)}}, std::nullopt).size(),
            REQUEST_PAD);
  EXPECT_EQ(DhtMsg::encode(3, kPeer, {DhtMsg::FindValue{id_of(9)}}, cookie_of(1)).size(), 75u + 16);
  const Bytes stored = DhtMsg::encode(4, kPeer, {DhtMsg::Stored{true}}, std::nullopt);
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(stored.back(), 1);
  // Eight IPv6 nodes without a record fit the budget of a padded request.
  const Bytes eight =
      DhtMsg::encode(5, kPeer, {DhtMsg::Nodes{kV6, nodes(8), std::nullopt, false}}, cookie_of(2));
  EXPECT_EQ(eight.size(), 489u);
}

// A DHT part (after the prefix) built by hand: type, txid, sender, then `body`.
Bytes raw(std::uint8_t type, const Bytes& body, const NodeId& sender = kPeer) {
  wire::Writer w;
  w.put_u8(type).put_u64(9).put(sender).put(body);
  return std::move(w).finish();
}

Bytes addr_bytes(const SocketAddr& a) {
  wire::Writer w;
  addr::write_addr(w, a);
  return std::move(w).finish();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes nodes_body(std::size_t count, std::uint8_t presence = 0) {
  wire::Writer w;
  addr::write_addr(w, kV4);
  w.put_u8(static_cast<std::uint8_t>(count));
  for (const auto& n : nodes(count, kV4)) {
    w.put(n.id);
    addr::write_addr(w, n.addr);
  }
  w.put_u8(presence);
  return std::move(w).finish();
}

TEST(DhtMsg, DecodingEdgeCases) {
  const Bytes header_only = raw(0x01, {});
  ASSERT_EQ(header_only.size(), kHeaderLen);
  const Bytes body = [] {
    wire::Writer w;
    Record::write_body(record(key(1), 1), w);
    return std::move(w).finish();
  }();
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<DhtMsgError> error;
  };
  const Case cases[] = {
      {"40 bytes", Bytes(header_only.begin(), header_only.end() - 1), DhtMsgError::Truncated},
      {"41-byte ping", header_only, std::nullopt},
      {"ping with trailing bytes", raw(0x01, Bytes(100, 7)), std::nullopt},
      {"find node of 72", raw(0x02, Bytes(31, 1)), DhtMsgError::Truncated},
      {"find node of 73", raw(0x02, Bytes(32, 1)), std::nullopt},
      {"find value of 72", raw(0x03, Bytes(31, 1)), DhtMsgError::Truncated},
      {"store cut short", raw(0x04, Bytes(body.begin(), body.end() - 1)), DhtMsgError::Truncated},
      {"store with long value",
       raw(0x04,
           [] {
             Bytes b(80, 0);
             wire::Writer w(b);
             w.varint(1025).put(Bytes(1025 + 64, 0));
             return std::move(w).finish();
           }()),
       DhtMsgError::Invalid},
      {"pong without address", raw(0x81, {}), DhtMsgError::Truncated},
      {"pong with address tag 5", raw(0x81, {5, 1, 2, 3, 4, 0, 1}), DhtMsgError::Malformed},
      {"nodes with 16", raw(0x82, nodes_body(16)), std::nullopt},
      {"nodes with 17", raw(0x82, nodes_body(17)), DhtMsgError::Invalid},
      {"nodes without count", raw(0x82, addr_bytes(kV4)), DhtMsgError::Truncated},
      {"nodes without presence", raw(0x82, cat({addr_bytes(kV4), {0}})), DhtMsgError::Truncated},
      {"nodes with presence 2", raw(0x82, nodes_body(1, 2)), DhtMsgError::Malformed},
      {"nodes record cut short", raw(0x82, cat({nodes_body(0, 1), Bytes(144, 0)})),
       DhtMsgError::Truncated},
      {"nodes with a bad node address", raw(0x82, cat({addr_bytes(kV4), {1}, Bytes(32, 0), {9}})),
       DhtMsgError::Malformed},
      {"stored without its byte", raw(0x84, {}), DhtMsgError::Truncated},
      {"type 0x83", raw(0x83, {1}), DhtMsgError::UnknownType},
      {"type 0x00", raw(0x00, {}), DhtMsgError::UnknownType},
      {"own id, even a ping", raw(0x01, {}, kSelf), DhtMsgError::FromSelf},
  };
  for (const auto& c : cases) {
    auto d = decode(c.bytes, kSelf);
    if (c.error) {
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(d) << c.what << " error " << int(d.error());
    }
  }
}

TEST(DhtMsg, FlagAndStoredBytes) {
  struct Case {
    const char* what;
    Bytes bytes;
    DhtMsg want;
  };
  const Case cases[] = {
      {"pong without flag", raw(0x81, addr_bytes(kV4)), {DhtMsg::Pong{kV4, false}}},
      {"pong flag 3", raw(0x81, cat({addr_bytes(kV4), {3}})), {DhtMsg::Pong{kV4, true}}},
      {"pong flag 2", raw(0x81, cat({addr_bytes(kV4), {2}})), {DhtMsg::Pong{kV4, false}}},
      {"nodes without flag",
       raw(0x82, nodes_body(0)),
       {DhtMsg::Nodes{kV4, {}, std::nullopt, false}}},
      {"nodes flag 0xff",
       raw(0x82, cat({nodes_body(0), {0xff}})),
       {DhtMsg::Nodes{kV4, {}, std::nullopt, true}}},
      {"stored 1", raw(0x84, {1}), {DhtMsg::Stored{true}}},
      {"stored 2", raw(0x84, {2}), {DhtMsg::Stored{false}}},
      {"stored 0 with more", raw(0x84, {0, 1, 1}), {DhtMsg::Stored{false}}},
  };
  for (const auto& c : cases) {
    auto d = decode(c.bytes, kSelf);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->msg, c.want) << c.what;
  }
}

TEST(DhtMsg, CookieOnlyWhenExactly16BytesFollow) {
  const Bytes store =
      after_prefix(DhtMsg::encode(1, kPeer, {DhtMsg::Store{record(key(1), 1)}}, std::nullopt));
  for (std::size_t extra : {0u, 15u, 16u, 17u}) {
    Bytes b = store;
    for (std::size_t i = 0; i < extra; ++i) b.push_back(static_cast<std::uint8_t>(i));
    auto d = decode(b, kSelf);
    ASSERT_TRUE(d) << extra;
    EXPECT_EQ(d->cookie.has_value(), extra == 16) << extra;
    if (extra == 16) {
      EXPECT_EQ((*d->cookie)[15], 15);
    }
  }
  // Requests other than Store never carry one, even with 16 bytes to spare.
  auto ping = decode(raw(0x01, Bytes(16, 1)), kSelf);
  ASSERT_TRUE(ping);
  EXPECT_FALSE(ping->cookie);
  auto find = decode(raw(0x02, Bytes(48, 1)), kSelf);
  ASSERT_TRUE(find);
  EXPECT_FALSE(find->cookie);
  // Stored answers' cookies are not read.
  auto stored = decode(raw(0x84, cat({{1}, Bytes(16, 1)})), kSelf);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->cookie);
}

TEST(DhtMsg, EncoderWritesAtMost16Nodes) {
  auto d = roundtrip({DhtMsg::Nodes{kV4, nodes(40, kV4), std::nullopt, false}}, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<DhtMsg::Nodes>(d->msg.body).nodes.size(), kMaxNodesDecoded);
}

TEST(DhtMsg, AnswerLimitShedsNodesThenTheRecord) {
  const Record big = record(key(1), 1, 1, kNow + 60, std::string(RECORD_MAX_VALUE, 'x'));
  const Bytes request = DhtMsg::encode(1, kPeer, {DhtMsg::FindValue{big.key()}}, std::nullopt);
  ASSERT_EQ(request.size(), REQUEST_PAD);
  const DhtMsg full{DhtMsg::Nodes{kV4, nodes(8), big, false}};

  const std::size_t strict = answer_limit(request.size(), false);
  EXPECT_EQ(strict, 960u);
  const Bytes cut = encode_answer(1, kSelf, full, cookie_of(3), strict);
  EXPECT_LE(cut.size(), strict);
  auto d = decode(after_prefix(cut), kPeer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->msg, (DhtMsg{DhtMsg::Nodes{kV4, {}, std::nullopt, false}}));
  EXPECT_EQ(d->cookie, cookie_of(3));

  const std::size_t trusted = answer_limit(request.size(), true);
  EXPECT_EQ(trusted, 1920u);
  d = decode(after_prefix(encode_answer(1, kSelf, full, cookie_of(3), trusted)), kPeer);
  ASSERT_TRUE(d);
  const auto& kept = std::get<DhtMsg::Nodes>(d->msg.body);
  EXPECT_EQ(kept.record, big);
  EXPECT_EQ(kept.nodes.size(), 8u);
}

TEST(DhtMsg, AnswerLimitDropsNodesFromTheEnd) {
  const DhtMsg full{DhtMsg::Nodes{kV6, nodes(8), std::nullopt, false}};
  const std::size_t whole = DhtMsg::encode(1, kSelf, full, std::nullopt).size();
  const Bytes cut = encode_answer(1, kSelf, full, std::nullopt, whole - 1);
  auto d = decode(after_prefix(cut), kPeer);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<DhtMsg::Nodes>(d->msg.body).nodes, nodes(7));
}

TEST(DhtMsg, PongAndStoredAreNeverShortened) {
  for (const DhtMsg& m : {DhtMsg{DhtMsg::Pong{kV6, true}}, DhtMsg{DhtMsg::Stored{true}}}) {
    const Bytes whole = DhtMsg::encode(1, kSelf, m, cookie_of(1));
    EXPECT_EQ(encode_answer(1, kSelf, m, cookie_of(1), 10), whole);
  }
}

// A FindValue from one DHT id to another holding the record, answered from the
// record store: the requester gets a record that matches its key and verifies.
TEST(DhtMsg, FindValueServedFromTheStore) {
  const NodeId asker = id_of(0xa1);
  const NodeId holder = id_of(0xb2);
  RecordStore store;
  const Record rec = record(key(4), 77, 2, kNow + 600, "where to find me");
  ASSERT_TRUE(store.store(rec, kNow, IpAddr::of(kV4), IpAddr::of(kV4)));

  const Bytes request = DhtMsg::encode(42, asker, {DhtMsg::FindValue{rec.key()}}, std::nullopt);
  auto got = decode(after_prefix(request), holder);
  ASSERT_TRUE(got);
  const auto& want = std::get<DhtMsg::FindValue>(got->msg.body);
  DhtMsg::Nodes answer{kV4, nodes(8, kV4), std::nullopt, true};
  if (const Record* held = store.serve(want.key, kNow)) answer.record = *held;
  const Bytes reply =
      encode_answer(got->txid, holder, {answer}, cookie_of(5), answer_limit(request.size(), true));

  auto back = decode(after_prefix(reply), asker);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->txid, 42u);
  EXPECT_EQ(back->sender, holder);
  const auto& nodes_answer = std::get<DhtMsg::Nodes>(back->msg.body);
  ASSERT_TRUE(nodes_answer.record);
  EXPECT_EQ(nodes_answer.record->key(), rec.key());
  EXPECT_TRUE(nodes_answer.record->verify(kNow));
  EXPECT_EQ(back->cookie, cookie_of(5));
}

TEST(DhtMsg, EveryTruncationOfAnAnswerIsRefusedOrShorter) {
  const Bytes full = after_prefix(DhtMsg::encode(
      1, kPeer, {DhtMsg::Nodes{kV6, nodes(3), record(key(1), 1), true}}, std::nullopt));
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto d = decode(ByteView(full).first(n), kSelf);
    // Only the trailing relay flag is optional.
    EXPECT_EQ(d.has_value(), n == full.size() - 1) << n;
  }
}

}  // namespace
}  // namespace wxr::dht
