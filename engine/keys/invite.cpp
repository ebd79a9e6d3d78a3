#include "keys/invite.h"

#include <algorithm>
#include <cstdio>

#include "base/base32.h"
#include "keys/blake3.h"
#include "keys/crypto.h"

namespace wxr::invite {
namespace {

constexpr std::string_view kSafetyLabel = "wxr/v2/safety";
constexpr std::size_t kSafetyGroups = 12;
constexpr std::size_t kBlobNonceLen = 8;
// Fixed fields, three counts, 16 IPv6 records of 19 bytes, the checksum.
constexpr std::size_t kMaxInviteLen = 75 + 3 + 16 * 19 + kChecksumLen;

std::uint8_t version_of(const Invite& inv) {
  if (!inv.extra.empty()) return 3;
  if (!inv.cands.empty()) return 2;
  return 1;
}

void write_list(wire::Writer& w, const std::vector<SocketAddr>& list, std::size_t cap) {
  const std::size_t n = std::min(list.size(), cap);
  w.put_u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) addr::write_addr(w, list[i]);
}

std::optional<std::vector<SocketAddr>> read_capped_list(wire::Reader& r, std::size_t cap) {
  const auto count = r.u8();
  if (!count || *count > cap) return std::nullopt;
  auto list = read_addr_list(r, *count);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// The invite bytes without the checksum; every defect is Malformed.
std::expected<Invite, InviteError> parse_body(ByteView body) {
  const auto bad = std::unexpected(InviteError::Malformed);
  wire::Reader r(body);
  const auto version = r.u8();
  const auto kind = r.u16();
  if (!version || *version < 1 || *version > 3) return bad;
  if (!kind || (*kind != 1 && *kind != 2)) return bad;
  const auto secret = r.bytes(32);
  const auto expiry = r.u64();
  const auto inviter = r.array<32>();
  if (!secret || !expiry || !inviter) return bad;

  Invite inv;
  inv.kind = *kind;
  inv.secret = Secret<32>::from(*secret);
  inv.expiry = *expiry;
  inv.inviter = *inviter;
  auto relays = read_capped_list(r, kMaxRelays);
  if (!relays) return bad;
  inv.relays = std::move(*relays);
  if (*version >= 2) {
    auto cands = read_capped_list(r, kMaxCands);
    if (!cands) return bad;
    inv.cands = std::move(*cands);
  }
  if (*version == 3) {
    auto extra = read_capped_list(r, kMaxExtra);
    if (!extra) return bad;
    inv.extra = std::move(*extra);
  }
  if (!r.at_end()) return bad;
  return inv;
}

}  // namespace

std::string_view name(InviteError e) {
  switch (e) {
    case InviteError::Malformed:
      return "Malformed";
    case InviteError::Checksum:
      return "Checksum";
    case InviteError::Expired:
      return "Expired";
    case InviteError::Used:
      return "Used";
    case InviteError::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

Invite Invite::create(const ByteArray<32>& inviter, std::uint64_t expiry,
                      std::vector<SocketAddr> relays) {
  Invite inv;
  inv.relays = std::move(relays);
  inv.secret = crypto::random_secret<32>();
  inv.expiry = expiry;
  inv.inviter = inviter;
  inv.kind = 1;
  return inv;
}

Invite Invite::clone() const {
  Invite c;
  c.relays = relays;
  c.cands = cands;
  c.extra = extra;
  c.secret = secret.clone();
  c.expiry = expiry;
  c.inviter = inviter;
  c.kind = kind;
  return c;
}

Bytes Invite::to_bytes() const {
  const std::uint8_t version = version_of(*this);
  wire::Writer w;
  // Room for the largest invite, so that no copy of the secret is left behind
  // in a buffer the writer outgrew.
  w.buffer().reserve(kMaxInviteLen);
  w.put_u8(version).put_u16(kind).put(secret.view()).put_u64(expiry).put(inviter);
  write_list(w, relays, kMaxRelays);
  if (version >= 2) write_list(w, cands, kMaxCands);
  if (version == 3) write_list(w, extra, kMaxExtra);
  const auto sum = blake3::hash(w.bytes());
  w.put(ByteView(sum).first(kChecksumLen));
  return std::move(w).finish();
}

std::string Invite::to_link() const {
  Bytes bytes = to_bytes();
  std::string link(kLinkPrefix);
  link += base32::encode(bytes, base32::kRfc4648Lower);
  secure_wipe(bytes.data(), bytes.size());  // it carries the secret
  return link;
}

std::expected<Invite, InviteError> Invite::from_link(std::string_view text) {
  if (text.size() < kLinkPrefix.size() || text.size() > kMaxLinkLen ||
      !text.starts_with(kLinkPrefix)) {
    return std::unexpected(InviteError::Malformed);
  }
  auto decoded = base32::decode(text.substr(kLinkPrefix.size()), base32::kRfc4648Lower);
  if (!decoded || decoded->size() < kChecksumLen) return std::unexpected(InviteError::Malformed);
  SecretBytes bytes(*decoded);
  secure_wipe(decoded->data(), decoded->size());

  const ByteView all = bytes.view();
  const ByteView body = all.first(all.size() - kChecksumLen);
  const auto sum = blake3::hash(body);
  if (!crypto::ct_eq(ByteView(sum).first(kChecksumLen), all.last(kChecksumLen))) {
    return std::unexpected(InviteError::Checksum);
  }
  return parse_body(body);
}

wire::Result<std::vector<SocketAddr>> read_addr_list(wire::Reader& r, std::uint64_t count) {
  return wire::read_list<SocketAddr>(r, count, count,
                                     [](wire::Reader& rr) { return addr::read_addr(rr); });
}

Bytes seal_blob(const Secret<32>& key, ByteView ad, ByteView plaintext) {
  const auto n = crypto::random_bytes<kBlobNonceLen>();
  wire::Reader nr(n);
  const std::uint64_t counter = *nr.u64();
  Bytes out(n.begin(), n.end());
  crypto::AeadKey(false, key).seal_append(counter, ad, plaintext, out);
  return out;
}

std::optional<Bytes> open_blob(const Secret<32>& key, ByteView ad, ByteView blob) {
  if (blob.size() < kBlobNonceLen) return std::nullopt;
  wire::Reader r(blob);
  const std::uint64_t counter = *r.u64();
  return crypto::AeadKey(false, key).open(counter, ad, r.rest());
}

std::string safety_code_v2(const ByteArray<32>& key_a, ByteView bytes_a, const ByteArray<32>& key_b,
                           ByteView bytes_b) {
  const bool a_first = key_a <= key_b;
  const auto feed = [](blake3::Hasher& h, const ByteArray<32>& key, ByteView extra) {
    wire::Writer len;
    len.put_u32(static_cast<std::uint32_t>(extra.size()));
    h.update(key).update(len.bytes()).update(extra);
  };
  blake3::Hasher h;
  h.update(as_bytes(kSafetyLabel));
  if (a_first) {
    feed(h, key_a, bytes_a);
    feed(h, key_b, bytes_b);
  } else {
    feed(h, key_b, bytes_b);
    feed(h, key_a, bytes_a);
  }
  ByteArray<kSafetyGroups * 5> out;
  h.finalize_xof(out);

  std::string code;
  code.reserve(kSafetyGroups * 6 - 1);
  for (std::size_t g = 0; g < kSafetyGroups; ++g) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 5; ++i) v = (v << 8) | out[g * 5 + i];
    char digits[6];
    std::snprintf(digits, sizeof digits, "%05u", static_cast<unsigned>(v % 100'000));
    if (g != 0) code.push_back(' ');
    code += digits;
  }
  return code;
}

}  // namespace wxr::invite
