#include "calls/mediasig.h"

#include <algorithm>
#include <atomic>

#include "calls/sframe.h"

namespace wxr::calls::mediasig {
namespace {

std::atomic<std::uint64_t> g_verifications{0};

std::uint64_t origin_key(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// kContext || message, the bytes that are signed.
Bytes signing_input(ByteView message) {
  Bytes input(kContext.size() + message.size());
  std::copy(kContext.begin(), kContext.end(), input.begin());
  std::copy(message.begin(), message.end(), input.begin() + kContext.size());
  return input;
}

}  // namespace

void sign_packet(const util::Identity& identity, Bytes& packet) {
  if (packet.size() < kMinPacket) return;
  packet[kFlagByte] |= kSignedFlag;
  const auto sig = identity.sign(signing_input(packet));
  packet.insert(packet.end(), sig.begin(), sig.end());
}

Bytes unsigned_view(ByteView packet) {
  if (packet.size() < kMinSigned || !(packet[kFlagByte] & kSignedFlag)) {
    return Bytes(packet.begin(), packet.end());
  }
  Bytes out(packet.begin(), packet.end() - kSigLen);
  out[kFlagByte] &= static_cast<std::uint8_t>(~kSignedFlag);
  return out;
}

void MediaCard::put(const OriginId& origin, const Card& card) {
  cards_.insert_or_assign(origin_key(origin.data()), card);
}

CardCheck MediaCard::check(ByteView packet) const {
  if (packet.size() < kMinPacket) return CardCheck::Malformed;
  const auto it = cards_.find(origin_key(packet.data()));
  if (it == cards_.end()) return CardCheck::NoCard;
  if (packet.size() < kMinSigned || !(packet[kFlagByte] & kSignedFlag)) {
    return CardCheck::Unsigned;
  }
  const ByteView signed_part = packet.first(packet.size() - kSigLen);
  g_verifications.fetch_add(1, std::memory_order_relaxed);
  if (!util::verify(it->second.public_key, signing_input(signed_part), packet.last(kSigLen))) {
    return CardCheck::BadCardSignature;
  }
  const auto header = sframe::decode_header(signed_part.subspan(kMinPacket));
  if (!header) return CardCheck::Malformed;
  return header->kid >> 8 == it->second.sender_index ? CardCheck::Valid : CardCheck::WrongKid;
}

namespace mediasig_testing {
std::uint64_t verifications() { return g_verifications.load(std::memory_order_relaxed); }
}  // namespace mediasig_testing

}  // namespace wxr::calls::mediasig
