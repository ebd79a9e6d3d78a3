#pragma once
// Client engines in SimNet that are all contacts of each other, with the steps of
// bringing them into a group and of handing group messages around.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client/derive.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "keys/blake3.h"
#include "messaging/log.h"
#include "overlay/gossip.h"

namespace wxr::client::test::groups {

namespace k = client::keys;
using testing::SimNet;

inline constexpr std::uint64_t kSec = 1'000'000;

inline Bytes addr_record(const SocketAddr& a) {
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, a);
  return std::move(w).finish();
}

inline Id16 forward_id(const Id16& mid, const Id32& author) {
  Bytes m(mid.begin(), mid.end());
  m.insert(m.end(), author.begin(), author.end());
  const Secret<32> d = blake3::derive_key("wxr/v1/fwd-id", m);
  Id16 out{};
  std::copy_n(d.data(), 16, out.begin());
  return out;
}

// The gossip message an author signs around a group envelope, with a hop count.
inline Bytes gossip_of(const crypto::Identity& author, const Id16& gid, const Envelope& env,
                       std::uint16_t hop = 0) {
  const auto s = gossip::Signed::sign(author, gid, Envelope::encode(env));
  return *gossip::data_msg(s, hop).encode();
}

// An application message encrypted with `state` and signed by `signer`.
inline Bytes app_gossip(mls::Group& state, const crypto::Identity& signer, const Id16& gid,
                        std::string_view body, const Id16& mid, std::uint16_t hop = 0) {
  const auto m = state.encrypt(as_bytes(body));
  EXPECT_TRUE(m.has_value());
  return gossip_of(signer, gid, Envelope{envelope::GroupApp{gid, mid, 1, 1000, m->encode()}}, hop);
}

inline Id16 id16(std::uint8_t fill) {
  Id16 a{};
  a.fill(fill);
  return a;
}

// Up to five clients that are all contacts of each other and connected.
struct Mesh {
  SimNet net;
  std::vector<std::size_t> host;
  std::vector<Id32> ids;
  Id16 gid{};
  Bytes first_package;  // the first KeyPackage add_directly handed over

  explicit Mesh(std::uint64_t seed, std::size_t n = 3) : net(seed) {
    for (std::size_t i = 0; i < n; ++i) {
      host.push_back(net.add_client(addr_of(i)));
      ids.push_back(net.client(host[i]).id());
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        ByteArray<32> secret{};
        secret[0] = static_cast<std::uint8_t>(std::min(i, j));
        secret[1] = static_cast<std::uint8_t>(std::max(i, j));
        Store& st = *net.store(host[i]);
        EXPECT_TRUE(st.put(k::key(k::kContact, ids[j]), secret));
        EXPECT_TRUE(st.put(k::key(k::kPeerAddrs, ids[j]), addr_record(addr_of(j))));
      }
    }
    for (std::size_t i = 0; i < n; ++i) net.restart(host[i]);
    net.run_for(15 * kSec);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        EXPECT_TRUE(c(i).conn_for(ids[j]) != nullptr) << i << " to " << j;
      }
    }
  }

  static SocketAddr addr_of(std::size_t i) {
    return SocketAddr::v4({10, 0, 0, static_cast<std::uint8_t>(2 + i)}, 4000);
  }
  Client& c(std::size_t i) { return net.client(host[i]); }
  mls::Group& group(std::size_t i) { return *c(i).groups().state_for_test(gid); }
  void job(std::size_t i, std::function<void(Client&, std::uint64_t)> f) {
    net.post(host[i], std::move(f));
    net.run_for(0);
  }

  void create(std::size_t i, std::string_view name = "Friends") {
    job(i, [&](Client& cl, std::uint64_t) { gid = cl.groups().create_group(name); });
  }
  // The invitation over the network: ask, GroupInvite, KeyPackage, Welcome.
  void invite(std::size_t inviter, std::size_t joiner) {
    job(joiner, [&, inviter](Client& cl, std::uint64_t now) {
      cl.invites().tables_for_test().expected_invitations[ids[inviter]] = now + 3600 * kSec;
    });
    job(inviter, [&, joiner](Client& cl, std::uint64_t now) {
      cl.groups().note_group_ask(now, gid, ids[joiner]);
      const std::string name = cl.groups().group_name(gid).value_or("");
      ASSERT_TRUE(cl.send_envelope(ids[joiner], Envelope{envelope::GroupInvite{gid, name}}));
    });
    net.run_for(2 * kSec);
  }
  // The same, with the KeyPackage handed to the inviter directly (links may be cut).
  void add_directly(std::size_t inviter, std::size_t joiner) {
    job(joiner, [&, inviter](Client& cl, std::uint64_t now) {
      cl.invites().tables_for_test().expected_invitations[ids[inviter]] = now + 3600 * kSec;
      cl.on_envelope(now, ids[inviter], Envelope{envelope::GroupInvite{gid, "Friends"}});
    });
    const Bytes kp = c(joiner).groups().tables().key_package_secrets.at(gid).package.encode();
    if (first_package.empty()) first_package = kp;
    job(inviter, [&, joiner, kp](Client& cl, std::uint64_t now) {
      cl.groups().note_group_ask(now, gid, ids[joiner]);
      cl.groups().add_from_key_package(now, ids[joiner], gid, kp);
    });
  }
  std::optional<MessageId> send(std::size_t i, std::string_view text) {
    std::optional<MessageId> mid;
    job(i, [&](Client& cl, std::uint64_t now) { mid = cl.send_message(now, gid, as_bytes(text)); });
    return mid;
  }
  void apply(std::size_t i, std::size_t from, const Bytes& gossip) {
    job(i, [&, from](Client& cl, std::uint64_t now) {
      cl.groups().apply_group(now, ids[from], gossip);
    });
  }
  std::size_t logged(std::size_t i) {
    const auto it = c(i).tables().logs.find(gid);
    return it == c(i).tables().logs.end() ? 0 : it->second.size();
  }
  std::vector<ClientEvent::Message> messages(std::size_t i) {
    std::vector<ClientEvent::Message> out;
    for (const auto& m : events_of<ClientEvent::Message>(net, host[i])) {
      if (m.conv == gid) out.push_back(m);
    }
    return out;
  }
  Bytes exporter(std::size_t i) {
    const auto e = c(i).groups().group_exporter(gid, as_bytes(std::string_view("test")));
    return e ? Bytes(e->first.data(), e->first.data() + 32) : Bytes{};
  }
  // The group envelope queued for peer under id, decoded.
  std::optional<Envelope> queued(std::size_t i, const Id16& id, std::size_t peer) {
    const OutItem* item = c(i).outbox().find(id, ids[peer]);
    if (item == nullptr) return std::nullopt;
    auto env = Envelope::decode(item->envelope);
    return env ? std::optional<Envelope>(std::move(*env)) : std::nullopt;
  }
  // What is queued at i for peer: the envelope kinds, gossip by its signed kind.
  std::vector<std::string> pending(std::size_t i, std::size_t peer) {
    std::vector<std::string> out;
    for (const auto& [mid, bytes] : c(i).outbox().pending_for(ids[peer])) {
      const auto env = Envelope::decode(bytes);
      if (const auto* g = std::get_if<envelope::GroupGossip>(&env->body)) {
        const auto s = gossip::Signed::from_msg(*gossip::Msg::decode(g->message));
        const auto inner = Envelope::decode(s->bytes);
        out.push_back(std::holds_alternative<envelope::GroupCommit>(inner->body) ? "commit"
                                                                                 : "app");
      } else {
        out.push_back(std::holds_alternative<envelope::GroupWelcome>(env->body) ? "welcome"
                                                                                : "other");
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void isolate(std::size_t i, bool cut_off = true) {
    for (std::size_t j = 0; j < host.size(); ++j) {
      if (j != i) net.cut(addr_of(i), addr_of(j), cut_off);
    }
  }
  bool agree(std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
      if (group(i).epoch() != group(0).epoch() || exporter(i) != exporter(0)) return false;
    }
    return true;
  }
};

// A group of the first three hosts: 0 creates it and adds 1, then 2.
struct Trio : Mesh {
  explicit Trio(std::uint64_t seed, std::size_t n = 3) : Mesh(seed, n) {
    create(0);
    for (std::size_t j = 1; j < n; ++j) invite(0, j);
  }
};

}  // namespace wxr::client::test::groups
