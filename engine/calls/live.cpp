#include "calls/live.h"

#include <algorithm>

#include "base/wire.h"
#include "calls/util.h"
#include "keys/blake3.h"
#include "messaging/text.h"

namespace wxr::calls::live {
namespace {

constexpr std::size_t kCallIdAt = 1;
constexpr std::size_t kHostAt = 17;
constexpr std::size_t kCallKeyAt = 49;
constexpr std::size_t kCreatedAt = 81;
constexpr std::size_t kTitleLenAt = 89;
constexpr std::size_t kChildCost = 64;  // kbps a child costs beyond its tier's rate
constexpr std::uint32_t kMaxChildren = 24;

struct Tier {
  std::string_view name;
  std::uint32_t kbps;
};
constexpr Tier kTiers[] = {{"low", 150}, {"sd", 500}, {"hd", 1500}};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const text::Decoded d = text::decode(s);
    if (!d.ok) return false;
    s.remove_prefix(d.len);
  }
  return true;
}

// The length of the last whole character of well-formed, non-empty s.
std::size_t last_char_len(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return s.size() - start;
}

Bytes signing_input(ByteView body) {
  Bytes input(kInviteLabel.size() + body.size());
  std::copy(kInviteLabel.begin(), kInviteLabel.end(), input.begin());
  std::copy(body.begin(), body.end(), input.begin() + kInviteLabel.size());
  return input;
}

template <std::size_t N>
void take(ByteArray<N>& out, ByteView from, std::size_t at) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

// The bytes of "wxlive1:<hex>" once trimmed, prefixed and within the digit limit.
std::optional<Bytes> invite_bytes(std::string_view text) {
  text = text::trim(text);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kPrefix.size());
  if (digits.size() % 2 != 0 || digits.size() > kMaxDigits) return std::nullopt;
  Bytes out(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string clean_title(std::string_view title) {
  std::string kept;
  kept.reserve(title.size());
  while (!title.empty()) {
    const text::Decoded d = text::decode(title);
    if (d.ok && !is_control(d.cp)) kept.append(title.substr(0, d.len));
    title.remove_prefix(d.len);
  }
  std::string out(text::trim(kept));
  while (out.size() > kMaxMadeTitle) out.resize(out.size() - last_char_len(out));
  return out;
}

Secret<32> call_seed(const crypto::Identity& host, const ByteArray<16>& call_id) {
  ByteArray<kSeedLabel.size() + 16> input;
  std::copy(kSeedLabel.begin(), kSeedLabel.end(), input.begin());
  std::copy(call_id.begin(), call_id.end(), input.begin() + kSeedLabel.size());
  auto sig = host.sign(input);
  Secret<32> seed = blake3::derive_key(kSeedContext, sig);
  secure_wipe(sig.data(), sig.size());  // the seed's only key material
  return seed;
}

ByteArray<32> call_sig_pub(const Secret<32>& seed) {
  return util::signing_key_from_seed(seed.view()).public_key();
}

LiveInvite::Made LiveInvite::create(const crypto::Identity& host, std::string_view title,
                                    std::uint64_t created) {
  return create(host, title, created, crypto::random_bytes<16>());
}

LiveInvite::Made LiveInvite::create(const crypto::Identity& host, std::string_view title,
                                    std::uint64_t created, const ByteArray<16>& call_id) {
  Made made{LiveInvite{}, call_seed(host, call_id)};
  LiveInvite& inv = made.invite;
  inv.title = clean_title(title);
  inv.call_id = call_id;
  inv.host = host.public_key();
  inv.call_sig_pub = live::call_sig_pub(made.seed);
  inv.created = created;
  inv.sig = host.sign(signing_input(inv.body()));
  return made;
}

Bytes LiveInvite::body() const {
  const std::size_t n = std::min<std::size_t>(title.size(), 0xFFFF);
  Bytes out(kBodyFixed + n);
  out[0] = kVersion;
  std::copy(call_id.begin(), call_id.end(), out.begin() + kCallIdAt);
  std::copy(host.begin(), host.end(), out.begin() + kHostAt);
  std::copy(call_sig_pub.begin(), call_sig_pub.end(), out.begin() + kCallKeyAt);
  for (std::size_t i = 0; i < 8; ++i) {
    out[kCreatedAt + i] = static_cast<std::uint8_t>(created >> (56 - 8 * i));
  }
  out[kTitleLenAt] = static_cast<std::uint8_t>(n >> 8);
  out[kTitleLenAt + 1] = static_cast<std::uint8_t>(n);
  std::copy_n(title.begin(), n, out.begin() + kBodyFixed);
  return out;
}

std::string LiveInvite::encode() const {
  Bytes all = body();
  const std::size_t n = all.size();
  all.resize(n + kSigLen);
  std::copy(sig.begin(), sig.end(), all.begin() + static_cast<std::ptrdiff_t>(n));
  return std::string(kPrefix) + hex_lower(all);
}

std::optional<LiveInvite> LiveInvite::decode(std::string_view text) {
  const auto bytes = invite_bytes(text);
  if (!bytes || bytes->size() < kBodyFixed + kSigLen || (*bytes)[0] != kVersion) {
    return std::nullopt;
  }
  const ByteView b = *bytes;
  const std::size_t n = static_cast<std::size_t>(b[kTitleLenAt]) << 8 | b[kTitleLenAt + 1];
  if (n > kMaxTitle || b.size() != kBodyFixed + n + kSigLen) return std::nullopt;
  LiveInvite inv;
  inv.title.assign(reinterpret_cast<const char*>(b.data()) + kBodyFixed, n);
  if (!valid_utf8(inv.title)) return std::nullopt;
  take(inv.call_id, b, kCallIdAt);
  take(inv.host, b, kHostAt);
  take(inv.call_sig_pub, b, kCallKeyAt);
  for (std::size_t i = 0; i < 8; ++i) inv.created = inv.created << 8 | b[kCreatedAt + i];
  take(inv.sig, b, kBodyFixed + n);
  const ByteView body = b.first(kBodyFixed + n);
  if (!crypto::verify(inv.host, signing_input(body), inv.sig)) return std::nullopt;
  return inv;
}

bool Stage::set(std::string_view id, bool on) {
  const bool present = std::find(members.begin(), members.end(), id) != members.end();
  if (!on) {
    std::erase(members, id);
    return true;
  }
  if (present) return true;
  if (members.size() >= kMax) return false;
  members.emplace_back(id);
  return true;
}

std::array<TierChildren, 3> max_children(std::uint32_t upload_kbps) {
  const std::uint64_t usable = static_cast<std::uint64_t>(upload_kbps) * 8 / 10;
  std::array<TierChildren, 3> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t n = usable / (kTiers[i].kbps + kChildCost);
    out[i] = {kTiers[i].name, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxChildren))};
  }
  return out;
}

}  // namespace wxr::calls::live
