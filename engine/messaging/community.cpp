#include "messaging/community.h"

#include "store/store.h"

namespace wxr::channel {
namespace {

void put_body(wire::Writer& w, const Community& c) {
  w.put(c.id).put(c.owner).put_u64(c.version).vbytes(as_bytes(c.name));
  w.put_u16(static_cast<std::uint16_t>(c.channels.size()));
  for (const ChannelId& ch : c.channels) w.put(ch);
  w.put(c.announce);
}

}  // namespace

std::optional<Community> Community::create(const crypto::Identity& owner, std::string_view name,
                                           std::vector<ChannelId> channels,
                                           const ChannelId& announce) {
  if (channels.size() > kMaxCommunityChannels) return std::nullopt;
  Community c;
  c.name = cut_name(name, kNameChars, kMaxCommunityName);
  c.channels = std::move(channels);
  c.id = crypto::random_bytes<16>();
  c.owner = owner.public_key();
  c.version = 1;
  c.announce = announce;
  c.signature = owner.sign(c.signed_bytes());
  return c;
}

std::optional<Community> Community::edit(const Community& current, const crypto::Identity& owner,
                                         std::vector<ChannelId> channels) {
  if (channels.size() > kMaxCommunityChannels) return std::nullopt;
  if (owner.public_key() != current.owner || current.version == UINT64_MAX) return std::nullopt;
  Community c = current;
  c.channels = std::move(channels);
  c.version = current.version + 1;
  c.signature = owner.sign(c.signed_bytes());
  return c;
}

bool Community::newer(const Community& current, const Community& candidate) {
  return candidate.id == current.id && candidate.owner == current.owner &&
         candidate.version > current.version && candidate.verify();
}

Bytes Community::signed_bytes() const {
  wire::Writer w;
  w.put(as_bytes(kCommunityLabel));
  put_body(w, *this);
  return std::move(w).finish();
}

bool Community::verify() const {
  if (channels.size() > kMaxCommunityChannels || name.size() > kMaxCommunityName) return false;
  return crypto::verify(owner, signed_bytes(), signature);
}

Bytes Community::encode() const {
  wire::Writer w;
  put_body(w, *this);
  w.put(signature);
  return std::move(w).finish();
}

wire::Result<Community> Community::decode(ByteView in) {
  if (in.size() < 56) return std::unexpected(WireError::Truncated);
  wire::Reader r(in);
  Community c;
  c.id = *r.array<16>();
  c.owner = *r.array<32>();
  c.version = *r.u64();
  const std::size_t start = r.position();
  auto len = r.varint();
  if (!len) return std::unexpected(len.error());
  if (r.position() - start != wire::varint_len(*len)) return std::unexpected(WireError::Malformed);
  if (*len > kMaxCommunityName) return std::unexpected(WireError::Invalid);
  auto name = r.bytes(static_cast<std::size_t>(*len));
  if (!name) return std::unexpected(name.error());
  if (!store::is_utf8(*name)) return std::unexpected(WireError::Malformed);
  c.name.assign(name->begin(), name->end());
  auto count = r.u16();
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxCommunityChannels) return std::unexpected(WireError::Invalid);
  if (r.remaining() < std::size_t{*count} * 16 + 16 + 64) {
    return std::unexpected(WireError::Truncated);
  }
  c.channels.reserve(*count);
  for (std::uint16_t i = 0; i < *count; ++i) c.channels.push_back(*r.array<16>());
  c.announce = *r.array<16>();
  c.signature = *r.array<64>();
  return c;
}

}  // namespace wxr::channel
