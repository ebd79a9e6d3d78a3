/*
 * Reads, writes, checks and orders the certificate chains that pass a call's lead from one key to
 * the next, and keeps a bounded list of banned ids. Verification walks a chain from the root key,
 * holding the set of keys that may sign next and replacing it after each accepted certificate.
 * cert_body produces the signed text and to_json extends that same text, so a change to it alters
 * both what is signed and what is written out. Comparison looks at signers, successor lists and v
 * but checks no signature.
 */
#include "calls/chain.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "calls/util.h"

namespace wxr::calls::chain {
namespace {

using Json = nlohmann::json;

// The number text of signed bodies: a whole value below 10^15 in magnitude as a
// decimal integer ("3", "-2", negative zero "0"), anything else as the shortest
// plain decimal that reads back the same double, never with an exponent. The same
// rule as plan numbers; it must stay byte-identical to that writer.
std::string num(double x) {
  // The magnitude test keeps the cast within int64_t; NaN and infinities fail it and take the
  // other path.
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
    return std::to_string(static_cast<std::int64_t>(x));
  }
  // The widest plain form of a double: 309 integer digits, or 1074 fraction digits.
  char buf[1100];
  // r.ec is not looked at because the longest output, a sign, "0." and 1074 digits, is 1077
  // characters and fits.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += util::js(items[i]);
  }
  out.push_back(']');
}

// The array of texts at key, or nothing when it is absent or holds anything else.
std::optional<std::vector<std::string>> texts(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

const std::string* text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool default_check(ByteView key, ByteView msg, ByteView sig) { return util::verify(key, msg, sig); }

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The next authorised map: the signer, then every successor whose key's id is its s.
std::expected<std::map<std::string, Bytes>, ChainError> successors_of(const SuccCert& c,
                                                                      Bytes signer_key) {
  // Indexing c.p by i relies on verify_chain having checked that s and p have equal length. The
  // map starts afresh, so anyone authorised earlier and not named here loses the right to sign.
  std::map<std::string, Bytes> next;
  next.insert_or_assign(c.signer, std::move(signer_key));
  for (std::size_t i = 0; i < c.s.size(); ++i) {
    auto key = util::unb64(c.p[i]);
    if (!key || key_id(*key) != c.s[i]) return std::unexpected(ChainError::IdKeyMismatch);
    next.insert_or_assign(c.s[i], std::move(*key));
  }
  return next;
}

// The signers of a chain with runs of one signer counted once.
std::vector<std::string_view> collapsed(std::span<const SuccCert> chain) {
  // The views point into the chain's own strings, so the chain must outlive the result. Signers A,
  // A, B, A give A, B, A: only neighbouring repeats fold.
  std::vector<std::string_view> out;
  for (const auto& c : chain) {
    if (out.empty() || out.back() != c.signer) out.push_back(c.signer);
  }
  return out;
}

// Where id stands in s of the first certificate (latest first) that names it.
std::int64_t rank(const std::vector<const SuccCert*>& certs, std::string_view id) {
  // In a chain that passes verify_chain, positions run from 0 to 7, so kUnranked, 9, comes after
  // each of them.
  for (const SuccCert* c : certs) {
    const auto it = std::find(c->s.begin(), c->s.end(), id);
    if (it != c->s.end()) return it - c->s.begin();
  }
  return kUnranked;
}

}  // namespace

std::optional<SuccCert> SuccCert::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* m = text(value, "m");
  const std::string* signer = text(value, "signer");
  const std::string* sig = text(value, "sig");
  const auto v = value.find("v");
  if (!m || !signer || !sig || v == value.end() || !v->is_number()) return std::nullopt;
  const double vf = v->get<double>();
  if (!std::isfinite(vf)) return std::nullopt;
  auto s = texts(value, "s");
  auto p = texts(value, "p");
  if (!s || !p) return std::nullopt;
  return SuccCert{*m, vf, std::move(*s), std::move(*p), *signer, *sig};
}

std::string cert_body(const SuccCert& c) {
  std::string out = "{\"m\":";
  out += util::js(c.m);
  out += ",\"v\":";
  out += num(c.v);
  out += ",\"s\":";
  append_list(out, c.s);
  out += ",\"p\":";
  append_list(out, c.p);
  out += ",\"signer\":";
  out += util::js(c.signer);
  out.push_back('}');
  return out;
}

std::string SuccCert::to_json() const {
  std::string out = cert_body(*this);
  out.pop_back();
  out += ",\"sig\":";
  out += util::js(sig);
  out.push_back('}');
  return out;
}

std::optional<std::vector<SuccCert>> chain_json(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SuccCert> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto c = SuccCert::from_json(e);
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

Json chain_to_json(std::span<const SuccCert> chain) {
  Json out = Json::array();
  // Exceptions are off, so text that does not parse becomes a discarded value in the array instead
  // of a throw.
  for (const auto& c : chain) out.push_back(Json::parse(c.to_json(), nullptr, false));
  return out;
}

std::string key_id(ByteView public_key) {
  const auto digest = util::sha256(public_key);
  return util::hex(ByteView(digest.data(), 8));
}

std::string_view name(ChainError e) {
  switch (e) {
    case ChainError::Shape:
      return "Shape";
    case ChainError::CertShape:
      return "CertShape";
    case ChainError::Rollback:
      return "Rollback";
    case ChainError::SignerNotAuthorised:
      return "SignerNotAuthorised";
    case ChainError::SigEncoding:
      return "SigEncoding";
    case ChainError::BadSignature:
      return "BadSignature";
    case ChainError::IdKeyMismatch:
      return "IdKeyMismatch";
  }
  return "Shape";
}

std::expected<VerifiedChain, ChainError> verify_chain(std::span<const SuccCert> chain,
                                                      std::string_view meeting_id,
                                                      ByteView root_key) {
  return verify_chain(chain, meeting_id, root_key, default_check);
}

std::expected<VerifiedChain, ChainError> verify_chain(std::span<const SuccCert> chain,
                                                      std::string_view meeting_id,
                                                      ByteView root_key, const SigCheck& check) {
  if (chain.size() > kMaxCerts) return std::unexpected(ChainError::Shape);
  VerifiedChain out;
  out.holder = key_id(root_key);
  out.authorised.emplace(out.holder, Bytes(root_key.begin(), root_key.end()));
  // Starting at -1 lets a first certificate with v 0 pass; equal values in a row pass as well.
  double prev = -1.0;
  for (const auto& c : chain) {
    if (c.m != meeting_id || c.s.size() != c.p.size() || c.s.size() > kMaxSuccessors) {
      return std::unexpected(ChainError::CertShape);
    }
    // NaN needs its own test because c.v < prev is false for it.
    if (std::isnan(c.v) || c.v < prev) return std::unexpected(ChainError::Rollback);
    const auto signer = out.authorised.find(c.signer);
    if (signer == out.authorised.end()) return std::unexpected(ChainError::SignerNotAuthorised);
    const auto sig = util::unb64(c.sig);
    if (!sig) return std::unexpected(ChainError::SigEncoding);
    if (sig->size() != 64 || !check(signer->second, as_bytes(cert_body(c)), *sig)) {
      return std::unexpected(ChainError::BadSignature);
    }
    // The key can be moved out since the map is replaced just below, or discarded with out on
    // failure; signer must not be used after that. If root R names A and B, and A then signs for
    // C, authorised ends as A and C with holder A, and neither R nor B can sign next.
    auto next = successors_of(c, std::move(signer->second));
    if (!next) return std::unexpected(next.error());
    out.authorised = std::move(*next);
    out.holder = c.signer;
    out.successors = c.s;
    out.v = c.v;
    prev = c.v;
  }
  return out;
}

std::int64_t compare_chains(std::span<const SuccCert> a, std::span<const SuccCert> b) {
  const auto sa = collapsed(a);
  const auto sb = collapsed(b);
  std::size_t i = 0;
  while (i < sa.size() && i < sb.size() && sa[i] == sb[i]) ++i;
  if (i == sa.size() || i == sb.size()) {
    if (sa.size() == sb.size()) return 0;
    return sa.size() < sb.size() ? -1 : 1;
  }
  const std::int64_t base = sa[i] < sb[i] ? -1 : 1;
  if (i == 0) return base;
  // Certificates of the last shared signer are gathered from both chains, since each side may hold
  // some the other lacks.
  std::vector<const SuccCert*> common;
  for (const auto& c : a) {
    if (c.signer == sa[i - 1]) common.push_back(&c);
  }
  for (const auto& c : b) {
    if (c.signer == sa[i - 1]) common.push_back(&c);
  }
  // NaN sorts as the lowest value, so the order stays a strict weak one.
  const auto key = [](const SuccCert* c) {
    return std::isnan(c->v) ? -std::numeric_limits<double>::infinity() : c->v;
  };
  // Highest v first, so rank takes an id's position from the latest certificate naming it; that
  // may be a different certificate for each id. At equal v those of a stay ahead of those of b.
  std::stable_sort(common.begin(), common.end(),
                   [&](const SuccCert* x, const SuccCert* y) { return key(x) > key(y); });
  const std::int64_t ra = rank(common, sa[i]);
  const std::int64_t rb = rank(common, sb[i]);
  // If the list is B, C and a goes on with C while b goes on with B, the ranks are 1 and 0 and the
  // result 1 puts b first. Two unnamed ids both rank 9 and fall back to base.
  return ra != rb ? ra - rb : base;
}

void BanList::ban(std::string_view id) {
  // Removing first means that banning an id again moves it without pushing out another one.
  unban(id);
  ids_.emplace_back(id);
  if (ids_.size() > kMax) ids_.erase(ids_.begin(), ids_.end() - kMax);
}

void BanList::unban(std::string_view id) { std::erase(ids_, id); }

BanList BanList::from_vec(std::vector<std::string> ids) {
  // The cut is at the front, so 1030 ids lose their first 6.
  if (ids.size() > kMax) ids.erase(ids.begin(), ids.end() - kMax);
  BanList out;
  out.ids_ = std::move(ids);
  return out;
}

}  // namespace wxr::calls::chain
