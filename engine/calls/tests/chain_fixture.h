#pragma once
// Succession certificates signed for tests: identities from one-byte seeds, and a
// certificate builder that fills s, p and sig from them.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "calls/chain.h"
#include "calls/util.h"

namespace wxr::calls::test {

inline util::Identity identity(std::uint8_t n) {
  const Bytes seed(32, n);
  return util::Identity::from_seed(seed);
}

// Signs c's body with who and stores the signature; who's id becomes the signer.
inline chain::SuccCert& sign(chain::SuccCert& c, const util::Identity& who) {
  c.signer = who.id();
  const std::string body = chain::cert_body(c);
  c.sig = util::b64(who.sign(Bytes(body.begin(), body.end())));
  return c;
}

// A certificate of meeting m, value v, signed by who and naming next as successors.
inline chain::SuccCert cert(const util::Identity& who, std::string m, double v,
                            std::initializer_list<const util::Identity*> next = {}) {
  chain::SuccCert c;
  c.m = std::move(m);
  c.v = v;
  for (const auto* n : next) {
    c.s.push_back(n->id());
    c.p.push_back(util::b64(n->public_key()));
  }
  sign(c, who);
  return c;
}

}  // namespace wxr::calls::test
