/*
 * Encodes the messages relay nodes exchange as one kind byte followed by a JSON object, decodes
 * them back, and seals media keys for a single link. On receipt, decode checks size and kind byte,
 * turns the "t" name into a variant index and lets read_kind build the body; encode uses the same
 * name table in the other direction. Key lists travel inside those messages as opaque text:
 * Dh::link_key derives the link's key, seal_keys encrypts under it and open_keys reverses that.
 * Input that cannot be read gives an empty optional.
 */
#include "calls/edgewire.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "calls/util.h"

namespace wxr::calls::edgewire {
namespace {

using Json = nlohmann::json;

// Wipes a text that held key material (the sealed plaintext, base64 of a key).
void wipe(std::string& s) {
  // Covers the capacity rather than the size, because a longer earlier value can leave bytes
  // beyond the current end.
  if (s.capacity() != 0) secure_wipe(s.data(), s.capacity());
  s.clear();
}

// The result points into obj, so it is valid only while obj lives and that member stays in place.
const Json* member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A missing or non-boolean value (1, "true") reads as false, which lets the encoder leave false
// flags out.
bool flag(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<Card> card_of(const Json* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto c = text(*v, "c");
  auto s = text(*v, "s");
  if (!c || !s) return std::nullopt;
  return Card{std::move(*c), std::move(*s)};
}

std::optional<Chain> chain_of(const Json* v) {
  if (v == nullptr) return std::nullopt;
  return chain::chain_json(*v);
}

// Negative, fractional and missing hops become 0. The clamp runs in 64 bits before narrowing, so
// 4294967296 ends at kMaxHop instead of wrapping to 0.
std::uint32_t hop_of(const Json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxHop));
}

std::uint32_t spare_of(const Json* v) {
  if (v == nullptr || !v->is_number()) return 0;
  const double d = v->get<double>();
  // Written as a negation so that NaN is caught along with zero and negatives. The cap below must
  // precede the cast, since converting an out-of-range double is undefined; fractions are cut, so
  // 0.7 gives 0.
  if (!(d > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(d, static_cast<double>(kMaxSpare)));
}

Json card_json(const Card& card) { return Json{{"c", card.c}, {"s", card.s}}; }

// Adds a body's fields to the object that already holds "t". Absent optionals are left out rather
// than written as null, and the readers take a missing member as false or nothing.
struct Encoder {
  Json& o;
  void operator()(const Msg::Hello& m) const {
    o["d"] = m.d;
    o["hop"] = m.hop;
    if (m.low) o["low"] = true;
    if (m.fo) o["fo"] = true;
  }
  void operator()(const Msg::Welcome& m) const {
    if (m.a) o["a"] = true;
    if (m.card) o["card"] = card_json(*m.card);
    if (m.chain) o["chain"] = chain::chain_to_json(*m.chain);
    o["d"] = m.d;
    o["keys"] = m.keys;
    o["low"] = m.low;
    o["sb"] = m.sb;
    o["up"] = m.up;
  }
  void operator()(const Msg::Redirect& m) const { o["to"] = m.to; }
  void operator()(const Msg::Keys& m) const { o["keys"] = m.keys; }
  void operator()(const Msg::Card& m) const {
    o["card"] = card_json(m.card);
    if (m.chain) o["chain"] = chain::chain_to_json(*m.chain);
  }
  void operator()(const Msg::Up& m) const {
    o["sb"] = m.sb;
    o["up"] = m.up;
  }
  void operator()(const Msg::Beat& m) const {
    o["lo"] = m.lo;
    o["spare"] = m.spare;
  }
  void operator()(const Msg::Bye&) const {}
};

// The position here is both the variant index used by encode and the case number in read_kind, so
// all three must keep one order. The assertion below compares only the counts and would not notice
// two swapped names.
constexpr std::string_view kNames[] = {"hello", "welcome", "redirect", "keys",
                                       "card",  "up",      "beat",     "bye"};
static_assert(std::size(kNames) == std::variant_size_v<Msg::Body>);

// A missing or mistyped required member rejects the whole message, while optional ones fall back
// to a default. For example, a non-string inside "up" drops a welcome, but the same inside "sb"
// only leaves that list empty.
std::optional<Msg> read_kind(std::size_t kind, const Json& o) {
  switch (kind) {
    case 0: {
      auto d = text(o, "d");
      if (!d) return std::nullopt;
      return Msg::Hello{std::move(*d), hop_of(member(o, "hop")), flag(o, "low"), flag(o, "fo")};
    }
    case 1: {
      auto d = text(o, "d");
      auto keys = text(o, "keys");
      auto up = strs(member(o, "up"));
      if (!d || !keys || !up) return std::nullopt;
      return Msg::Welcome{flag(o, "a"),
                          card_of(member(o, "card")),
                          chain_of(member(o, "chain")),
                          std::move(*d),
                          std::move(*keys),
                          flag(o, "low"),
                          strs(member(o, "sb")).value_or(std::vector<std::string>{}),
                          std::move(*up)};
    }
    case 2: {
      auto to = strs(member(o, "to"));
      if (!to) return std::nullopt;
      return Msg::Redirect{std::move(*to)};
    }
    case 3: {
      auto keys = text(o, "keys");
      if (!keys) return std::nullopt;
      return Msg::Keys{std::move(*keys)};
    }
    case 4: {
      auto card = card_of(member(o, "card"));
      if (!card) return std::nullopt;
      return Msg::Card{std::move(*card), chain_of(member(o, "chain"))};
    }
    case 5: {
      auto up = strs(member(o, "up"));
      if (!up) return std::nullopt;
      return Msg::Up{strs(member(o, "sb")).value_or(std::vector<std::string>{}), std::move(*up)};
    }
    case 6:
      return Msg::Beat{flag(o, "lo"), spare_of(member(o, "spare"))};
    default:
      return Msg::Bye{};
  }
}

// An integral JSON number as a saturated i64; nothing for a fraction or a non-number.
std::optional<std::int64_t> epoch_of(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Must come before the signed test, which is also true for unsigned numbers: 2^63 would turn
  // negative there, whereas here it saturates to 2^63 - 1.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(u, std::numeric_limits<std::int64_t>::max()));
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  const double d = v->get<double>();
  if (std::trunc(d) != d) return std::nullopt;    // NaN fails here too
  // The largest int64 has no exact double, so the upper test uses 2^63 with >=. -2^63 is exact and
  // passes through to the cast; 3.0 gives 3.
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (d >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (d < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The key pairs of one "k" array into ids; false on any bad entry. Key texts are
// wiped as they are read.
bool read_pairs(Json& k, KeyIds& ids) {
  // On false, ids may already hold the earlier pairs, so the caller has to discard it. Elements
  // after the second in a pair are ignored, and a repeated id keeps the last key.
  if (!k.is_array()) return false;
  for (auto& pair : k) {
    if (!pair.is_array() || pair.size() < 2) return false;
    if (!pair[0].is_number_unsigned() || !pair[1].is_string()) return false;
    // A reference to the JSON's own string, so the wipe clears the parsed document and not a copy.
    auto& b64 = pair[1].get_ref<std::string&>();
    auto raw = util::unb64(b64);
    wipe(b64);
    if (!raw) return false;
    ids.insert_or_assign(pair[0].get<std::uint64_t>(), SecretBytes(*raw));
    secure_wipe(raw->data(), raw->size());
  }
  return true;
}

// One bad entry rejects the whole list, while an empty array is a valid empty result. A repeated
// epoch replaces the earlier one without merging: epoch 5 with id 1, then epoch 5 with id 2,
// leaves only id 2.
std::optional<EpochKeys> read_key_list(Json& list) {
  if (!list.is_array()) return std::nullopt;
  EpochKeys out;
  for (auto& entry : list) {
    if (!entry.is_object()) return std::nullopt;
    const auto e = epoch_of(member(entry, "e"));
    const auto k = entry.find("k");
    if (!e || k == entry.end()) return std::nullopt;
    KeyIds ids;
    if (!read_pairs(*k, ids)) return std::nullopt;
    out.insert_or_assign(*e, std::move(ids));
  }
  return out;
}

// Wipes every string left in a parsed key list (those not reached by read_pairs).
void wipe_strings(Json& j) {
  if (j.is_string()) {
    wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& e : j) wipe_strings(e);
  }
}

}  // namespace

EpochKeys clone_keys(const EpochKeys& keys) {
  EpochKeys out;
  for (const auto& [epoch, ids] : keys) {
    // Creates the epoch even when it has no ids, so the copy still compares equal under same_keys.
    auto& dst = out[epoch];
    for (const auto& [id, key] : ids) dst.emplace(id, key.clone());
  }
  return out;
}

bool same_keys(const EpochKeys& a, const EpochKeys& b) {
  // Passing both end iterators makes maps of different length unequal instead of reading past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first &&
           std::equal(x.second.begin(), x.second.end(), y.second.begin(), y.second.end(),
                      [](const auto& p, const auto& q) {
                        return p.first == q.first &&
                               std::ranges::equal(p.second.view(), q.second.view());
                      });
  });
}

std::size_t key_count(const EpochKeys& keys) {
  std::size_t n = 0;
  for (const auto& [epoch, ids] : keys) n += ids.size();
  return n;
}

Bytes Msg::encode() const {
  Json o = Json::object();
  o["t"] = kNames[body.index()];
  std::visit(Encoder{o}, body);
  // Texts that came from outside as invalid UTF-8 are written with U+FFFD rather
  // than stopping the writer; no reader here would accept them anyway.
  const std::string text = o.dump(-1, ' ', false, Json::error_handler_t::replace);
  Bytes out;
  out.reserve(text.size() + 1);
  out.push_back(kKind);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::optional<Msg> Msg::decode(ByteView bytes, std::size_t maximum) {
  // The size limit is applied before parsing, so an oversized frame costs no JSON work; the empty
  // test first makes bytes[0] valid.
  if (bytes.empty() || bytes.size() > maximum || bytes[0] != kKind) return std::nullopt;
  // With exceptions turned off, a syntax error yields a discarded value, which the is_object test
  // rejects.
  const Json o = Json::parse(bytes.begin() + 1, bytes.end(), nullptr, false);
  if (!o.is_object()) return std::nullopt;
  const auto t = text(o, "t");
  // The bounds are the shortest and longest names, "up" and "redirect"; a longer new name needs a
  // higher limit.
  if (!t || t->size() < 2 || t->size() > 8) return std::nullopt;
  const auto it = std::find(std::begin(kNames), std::end(kNames), *t);
  if (it == std::end(kNames)) return std::nullopt;
  return read_kind(static_cast<std::size_t>(it - std::begin(kNames)), o);
}

// All or nothing: one non-string element voids the list. An empty array gives an empty vector,
// which callers can tell from a missing one.
std::optional<std::vector<std::string>> strs(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& e : *value) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// public_ is computed from the member, as the parameter has been moved from; this needs secret_ to
// be declared before public_.
Dh::Dh(Secret<32> secret) : secret_(std::move(secret)), public_(secret_.public_key()) {}

Dh Dh::random() { return Dh(crypto::random_secret<32>()); }

Dh Dh::from_secret(Secret<32> secret) { return Dh(std::move(secret)); }

// Both ends must pass first and second in the same order and use the same label, because these
// feed the salt and info; otherwise they derive different keys and open_keys fails.
std::optional<Secret<32>> Dh::link_key(ByteView peer, ByteView first, ByteView second,
                                       std::string_view label) const {
  const auto shared = secret_.dh(peer);
  if (!shared) return std::nullopt;
  Bytes salt;
  salt.reserve(first.size() + second.size());
  salt.insert(salt.end(), first.begin(), first.end());
  salt.insert(salt.end(), second.begin(), second.end());
  std::string info(kLinkInfo);
  info += label;
  Secret<32> out;
  crypto::hkdf_salt_into(salt, shared->view(), as_bytes(info), out.span());
  return out;
}

std::string seal_keys(const Secret<32>& link, const EpochKeys& keys) {
  // Draws a fresh nonce per call. Callers of the overload below must not reuse a nonce under the
  // same link key.
  return seal_keys(link, keys, crypto::random_bytes<kNonceLen>());
}

std::string seal_keys(const Secret<32>& link, const EpochKeys& keys,
                      const ByteArray<kNonceLen>& nonce) {
  std::string plain = "[";
  for (const auto& [epoch, ids] : keys) {
    // A size above 1 means an entry already follows the opening bracket. Epoch 5 with ids 1 and 2
    // gives [{"e":5,"k":[[1,"..."],[2,"..."]]}], and no epochs gives [], which is still sealed.
    if (plain.size() > 1) plain += ',';
    plain += "{\"e\":" + std::to_string(epoch) + ",\"k\":[";
    bool first = true;
    for (const auto& [id, key] : ids) {
      std::string b64 = util::b64(key.view());
      plain += first ? "[" : ",[";
      plain += std::to_string(id) + ",\"" + b64 + "\"]";
      wipe(b64);
      first = false;
    }
    plain += "]}";
  }
  plain += ']';
  // The nonce goes in clear ahead of the ciphertext, where open_keys reads it back.
  Bytes sealed(nonce.begin(), nonce.end());
  const Bytes ct = crypto::xchacha_seal(link, nonce, as_bytes(kKeysAd), as_bytes(plain));
  wipe(plain);
  sealed.insert(sealed.end(), ct.begin(), ct.end());
  return util::b64(sealed);
}

std::optional<EpochKeys> open_keys(const Secret<32>& link, std::string_view text) {
  const auto raw = util::unb64(text);
  // The minimum length also guards the nonce copy and the subspan below, so kMinSealed must not
  // fall under kNonceLen.
  if (!raw || raw->size() < kMinSealed) return std::nullopt;
  ByteArray<kNonceLen> nonce;
  std::copy_n(raw->begin(), kNonceLen, nonce.begin());
  auto plain =
      crypto::xchacha_open(link, nonce, as_bytes(kKeysAd), ByteView(*raw).subspan(kNonceLen));
  if (!plain) return std::nullopt;
  Json list = Json::parse(plain->begin(), plain->end(), nullptr, false);
  secure_wipe(plain->data(), plain->size());
  auto out = read_key_list(list);
  // Runs even when the list was rejected, since read_key_list stops at the first bad entry and
  // leaves later key texts unwiped.
  wipe_strings(list);
  return out;
}

}  // namespace wxr::calls::edgewire
