#pragma once
// The edge node the edge tests start from: a viewer of meeting "meet" under host 0x10…,
// signed for by identity 1, its X25519 key made from its own id.
#include <cstdint>
#include <string>
#include <utility>

#include "base/secret.h"
#include "calls/edgenode.h"
#include "calls/tests/chain_fixture.h"
#include "calls/util.h"

namespace wxr::calls::test::edge {

inline constexpr const char* kMeeting = "meet";

inline std::string nid(std::uint8_t n) { return util::hex(Bytes(32, n)); }

inline const util::Identity& root() {
  static const util::Identity id = identity(1);
  return id;
}

inline edgenode::EdgeConfig config(std::uint8_t n) {
  edgenode::EdgeConfig c;
  c.me = nid(n);
  c.meeting = kMeeting;
  c.host_id = nid(0x10);
  c.host_sig_pub = root().public_key();
  c.upload_kbps = 10000;
  return c;
}

inline edgenode::EdgeNode make(edgenode::EdgeConfig c) {
  const Secret<32> secret(util::sha256(as_bytes(c.me)));
  return edgenode::EdgeNode(std::move(c), edgewire::Dh::from_secret(secret.clone()));
}
inline edgenode::EdgeNode make(std::uint8_t n) { return make(config(n)); }

}  // namespace wxr::calls::test::edge
