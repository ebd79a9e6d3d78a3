// Contact verification at the client: typed codes, attestations over stream 12,
// key changes and the post-quantum slot of the safety code.
#include <gtest/gtest.h>

#include "client/tests/devices_fixture.h"
#include "client/verify.h"
#include "messaging/framing.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using testing::SimNet;

// A and B are contacts that know each other's device lists (so both compute the
// same safety code); they stay apart until `meet`.
struct Contacts {
  SimNet net{21};
  std::size_t a, b;
  Id32 ida = id_of(0xa1), idb = id_of(0xb1);

  Contacts() {
    auto sa = device_store(0xa1, std::nullopt, std::nullopt);
    auto sb = device_store(0xb1, std::nullopt, std::nullopt);
    befriend(*sa, idb, addr_of(3));
    befriend(*sb, ida, std::nullopt);  // only A dials: one connection from the start
    net.cut(addr_of(2), addr_of(3));
    a = net.add_client(addr_of(2), ClientConfig::defaults(), sa);
    b = net.add_client(addr_of(3), ClientConfig::defaults(), sb);
    ca().on_device_list(idb, *cb().own_list(), false);
    cb().on_device_list(ida, *ca().own_list(), false);
  }
  Client& ca() { return net.client(a); }
  Client& cb() { return net.client(b); }
  Store& store_a() { return *net.store(a); }
  void meet() {
    net.cut(addr_of(2), addr_of(3), false);
    net.run_for(10 * kSec);
    ASSERT_TRUE(linked(net, a, b));
  }
  // Raw frames from B on the attestation stream.
  void attest_raw(const Bytes& msg) {
    net.post(b, [&, msg](Client& c, std::uint64_t) {
      c.conn_for(ida)->conn.stream_send(12, *Framer::frame(msg));
    });
    net.run_for(kSec);
  }
};

std::string dashed(std::string code) {
  std::replace(code.begin(), code.end(), ' ', '-');
  return " " + code + " ";
}

TEST(ClientVerify, TypedCodesAndAnAttestationQueuedUntilTheNextConnection) {
  Contacts p;
  const std::string code = p.ca().safety_code(p.idb);
  ASSERT_EQ(code, p.cb().safety_code(p.ida));
  EXPECT_EQ(p.ca().verify_hash(p.idb), verify::attest_hash(dashed(code)));

  // Not verified yet: nothing to attest.
  EXPECT_FALSE(p.ca().send_verify_attest(p.idb));
  EXPECT_FALSE(p.store_a().get(k::key(k::kVerifyOut, p.idb)));
  std::string wrong = code;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  EXPECT_FALSE(p.ca().set_verified(p.idb, true, wrong));
  EXPECT_FALSE(p.store_a().get(k::key(k::kVerified, p.idb)));
  EXPECT_FALSE(p.ca().set_verified(id_of(0x51), true, std::nullopt));  // not a contact

  EXPECT_TRUE(p.ca().set_verified(p.idb, true, dashed(code)));
  EXPECT_TRUE(p.ca().is_verified(p.idb));
  EXPECT_TRUE(p.ca().set_verified(p.idb, true, wrong));  // stays verified
  // Offline: the attestation waits.
  EXPECT_TRUE(p.ca().send_verify_attest(p.idb));
  EXPECT_TRUE(p.store_a().get(k::key(k::kVerifyOut, p.idb)));

  p.meet();
  EXPECT_FALSE(p.store_a().get(k::key(k::kVerifyOut, p.idb)));
  const auto attested = events_of<ClientEvent::VerifyAttested>(p.net, p.b);
  ASSERT_EQ(attested.size(), 1u);
  EXPECT_EQ(attested[0].identity, p.ida);
  EXPECT_TRUE(p.cb().attest_pending(p.ida));
  EXPECT_TRUE(p.cb().accept_attest(p.ida));
  EXPECT_TRUE(p.cb().is_verified(p.ida));
  EXPECT_FALSE(p.cb().attest_pending(p.ida));
  EXPECT_FALSE(p.net.store(p.b)->get(k::key(k::kVerifyAttest, p.ida)));

  // Turning it off forgets the verification.
  EXPECT_FALSE(p.cb().set_verified(p.ida, false, std::nullopt));
  EXPECT_FALSE(p.cb().is_verified(p.ida));
}

TEST(ClientVerify, AttestationsThatAreDropped) {
  Contacts p;
  p.meet();
  const ByteArray<32> h = p.cb().verify_hash(p.ida);
  const auto msg = [&](std::uint8_t tag, ByteView hash, std::size_t extra) {
    Bytes m{tag};
    m.insert(m.end(), hash.begin(), hash.end());
    m.resize(m.size() + extra);
    return m;
  };
  ByteArray<32> other = h;
  other[0] ^= 1;
  struct Case {
    const char* name;
    Bytes frame;
    std::string_view record;  // put at A for B before the frame arrives
  };
  const Case cases[] = {
      {"34 bytes", msg(0x02, h, 1), ""},
      {"tag 3", msg(0x03, h, 0), ""},
      {"another code's hash", msg(0x02, other, 0), ""},
      {"from a blocked contact", msg(0x02, h, 0), k::kBlocked},
      {"while a key change is recorded", msg(0x02, h, 0), k::kKeyChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t one[] = {1};
    if (!c.record.empty()) ASSERT_TRUE(p.store_a().put(k::key(c.record, p.idb), one));
    p.attest_raw(c.frame);
    EXPECT_FALSE(p.store_a().get(k::key(k::kVerifyAttest, p.idb)));
    if (!c.record.empty()) ASSERT_TRUE(p.store_a().del(k::key(c.record, p.idb)));
  }
  // One from a contact this device already verified is not recorded either.
  ASSERT_TRUE(p.ca().set_verified(p.idb, true, std::nullopt));
  p.attest_raw(msg(0x02, h, 0));
  EXPECT_FALSE(p.store_a().get(k::key(k::kVerifyAttest, p.idb)));
  EXPECT_TRUE(events_of<ClientEvent::VerifyAttested>(p.net, p.a).empty());
  // The same frame to an unverified contact is taken.
  ASSERT_FALSE(p.ca().set_verified(p.idb, false, std::nullopt));
  p.attest_raw(msg(0x02, h, 0));
  EXPECT_TRUE(p.ca().attest_pending(p.idb));
  EXPECT_EQ(events_of<ClientEvent::VerifyAttested>(p.net, p.a).size(), 1u);
}

TEST(ClientVerify, KeyChangesAndTheSlotOfTheSafetyCode) {
  Contacts p;
  Client& a = p.ca();
  ASSERT_TRUE(a.set_verified(p.idb, true, std::nullopt));
  ASSERT_TRUE(a.send_verify_attest(p.idb));
  ASSERT_TRUE(p.store_a().put(k::key(k::kVerifyAttest, p.idb), a.verify_hash(p.idb)));

  a.mark_key_changed(p.idb);
  const auto changed = events_of<ClientEvent::KeyChanged>(a);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].was_verified);
  for (std::string_view prefix : {k::kVerified, k::kVerifyAttest, k::kVerifyOut}) {
    EXPECT_FALSE(p.store_a().get(k::key(prefix, p.idb))) << prefix;
  }
  EXPECT_TRUE(a.key_changed(p.idb));
  ASSERT_TRUE(p.store_a().put(k::key(k::kVerifyAttest, p.idb), a.verify_hash(p.idb)));
  EXPECT_FALSE(a.attest_pending(p.idb));
  EXPECT_FALSE(a.accept_attest(p.idb));
  EXPECT_FALSE(a.set_verified(p.idb, true, std::nullopt));
  a.mark_key_changed(p.idb);
  EXPECT_FALSE(events_of<ClientEvent::KeyChanged>(a).back().was_verified);

  a.ack_key_change(p.idb);
  EXPECT_FALSE(a.key_changed(p.idb));
  EXPECT_FALSE(a.accept_attest(p.idb));  // the second change dropped it again
  ASSERT_TRUE(p.store_a().put(k::key(k::kVerifyAttest, p.idb), a.verify_hash(p.idb)));
  EXPECT_TRUE(a.accept_attest(p.idb));
  EXPECT_TRUE(a.is_verified(p.idb));

  // B's device now counts under an account with another post-quantum root: the
  // code changed, so the verification no longer holds; no record changed.
  const auto before = snapshot(p.store_a());
  const account::DeviceList other = signed_list(0x79, 1, {p.idb});
  a.tables().contact_views.insert_or_assign(other.root_ed, *account::ContactView::create(other));
  a.tables().device_accounts[p.idb] = other.root_ed;
  EXPECT_FALSE(a.is_verified(p.idb));
  EXPECT_EQ(snapshot(p.store_a()), before);
  // An attestation made for the older code does not verify.
  EXPECT_FALSE(a.attest_pending(p.idb));
  ASSERT_TRUE(p.store_a().put(k::key(k::kVerifyAttest, p.idb), ByteArray<32>{7}));
  EXPECT_FALSE(a.accept_attest(p.idb));
}

// B's account list reaches A over their connection signed by B's Ed25519 root but
// naming another post-quantum root, as only someone who broke or stole the Ed25519
// root can sign it. A records a key change of B (once until acknowledged), keeps
// the view it holds, so the safety code stays, and sends B nothing until the user
// acknowledges the change. A list under the true roots marks nothing.
TEST(ClientVerify, AListUnderAnotherPostQuantumRootIsAKeyChange) {
  Contacts p;
  p.meet();
  const std::string code = p.ca().safety_code(p.idb);
  ASSERT_TRUE(p.ca().set_verified(p.idb, true, std::nullopt));
  const account::DeviceList held = *p.cb().own_list();
  const auto root_seed = p.net.store(p.b)->get(k::kRoot);
  ASSERT_TRUE(root_seed && root_seed->size() == 32);
  const crypto::Identity root = crypto::Identity::from_seed(Secret<32>::from(*root_seed));
  const auto other_pq = crypto::RootPq::from_root_seed(seed_of(0x77));
  const auto list = [&](const crypto::RootPq& pq, std::uint64_t seq) {
    return account::DeviceList::make_signed(root, pq, seq, held.active, held.revoked);
  };
  const auto true_pq = crypto::RootPq::from_root_seed(root.seed());
  const auto send = [&](const std::string& text) {
    std::optional<MessageId> mid;
    p.net.post(p.a, [&](Client& c, std::uint64_t now) {
      mid = c.send_message(now, direct_conv(p.ida, p.idb), as_bytes(std::string_view(text)));
    });
    p.net.run_for(kSec / 10);
    return mid;
  };

  struct Step {
    const char* name;
    account::DeviceList list;
    std::size_t key_changes;  // KeyChanged events at A so far
  };
  const Step steps[] = {
      {"another post-quantum root", list(other_pq, held.seq + 1), 1},
      {"the same again, not acknowledged", list(other_pq, held.seq + 2), 1},
      {"the true roots, newer", list(true_pq, held.seq + 1), 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    p.net.post(p.b, [&](Client& c, std::uint64_t) {
      (void)c.send_envelope(p.ida, list_update(st.list, false));
    });
    p.net.run_for(kSec);
    const auto changed = events_of<ClientEvent::KeyChanged>(p.net, p.a);
    ASSERT_EQ(changed.size(), st.key_changes);
    EXPECT_EQ(changed[0].identity, p.idb);
    EXPECT_TRUE(changed[0].was_verified);
    EXPECT_TRUE(p.ca().key_changed(p.idb));
    EXPECT_FALSE(p.ca().is_verified(p.idb));
    EXPECT_EQ(p.ca().safety_code(p.idb), code);
    EXPECT_FALSE(send("held back"));
  }
  const Id32 account = p.ca().account_of(p.idb).value();
  EXPECT_EQ(p.ca().tables().contact_views.at(account).list().root_pq, true_pq.public_key());

  p.ca().ack_key_change(p.idb);
  EXPECT_TRUE(send("after the acknowledgement"));
  EXPECT_TRUE(p.ca().set_verified(p.idb, true, std::nullopt));
}

}  // namespace
}  // namespace wxr::client::test
