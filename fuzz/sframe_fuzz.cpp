// The SFrame header codec, frame decryption and the media card check on arbitrary
// bytes. The input is also encrypted, and signed as a packet of a known origin, so
// that the paths past the tag and the signature are reached: whatever comes back
// must agree with what went in.
//
// Keeps nothing between inputs but the fixed keys and card set.
#include <cstddef>
#include <cstdint>

#include "calls/mediasig.h"
#include "calls/sframe.h"
#include "calls/util.h"

namespace {

using namespace wxr::calls;

constexpr std::uint64_t kSenderIndex = 1;

const sframe::SFrameKey& frame_key() {
  static const wxr::Bytes base = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static const auto key = sframe::SFrameKey::derive(base, 0x123);
  return key;
}

const util::Identity& sender() {
  static const auto id = util::Identity::from_seed(wxr::Bytes(32, 7));
  return id;
}

const mediasig::MediaCard& cards() {
  static const auto set = [] {
    mediasig::MediaCard c;
    c.put({1, 2, 3, 4, 5, 6, 7, 8}, {kSenderIndex, sender().public_key()});
    return c;
  }();
  return set;
}

std::uint64_t be64(wxr::ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < b.size(); ++i) v = v << 8 | b[i];
  return v;
}

void check_header(wxr::ByteView in) {
  const auto h = sframe::decode_header(in);
  if (!h) return;
  if (h->len > in.size() || h->len > sframe::kMaxHeaderLen) __builtin_trap();
  const auto again = sframe::decode_header(sframe::encode_header(h->kid, h->ctr));
  if (!again || again->kid != h->kid || again->ctr != h->ctr || again->len > h->len) {
    __builtin_trap();
  }
}

void check_frames(wxr::ByteView in) {
  const auto& key = frame_key();
  if (const auto opened = key.decrypt(in)) {
    const auto h = sframe::decode_header(in);
    if (!h || opened->kid != h->kid || opened->plaintext.size() + h->len + 16 != in.size()) {
      __builtin_trap();
    }
  }
  const std::uint64_t kid = be64(in), ctr = be64(in.size() > 8 ? in.subspan(8) : in.last(0));
  const auto frame = key.encrypt(kid, ctr, in);
  const auto back = key.decrypt(frame);
  if (!back || back->kid != kid || back->ctr != ctr ||
      !std::equal(back->plaintext.begin(), back->plaintext.end(), in.begin(), in.end())) {
    __builtin_trap();
  }
}

void check_cards(wxr::ByteView in) {
  const auto outcome = cards().check(in);
  if (in.size() < mediasig::kMinPacket && outcome != mediasig::CardCheck::Malformed) {
    __builtin_trap();
  }
  if (in.size() < mediasig::kMinPacket) return;
  // The same bytes as a packet of the carded origin, signed by its key.
  wxr::Bytes packet(in.begin(), in.end());
  for (std::uint8_t i = 0; i < 8; ++i) packet[i] = static_cast<std::uint8_t>(i + 1);
  packet[mediasig::kFlagByte] &= static_cast<std::uint8_t>(~mediasig::kSignedFlag);
  const wxr::Bytes plain = packet;
  mediasig::sign_packet(sender(), packet);
  if (mediasig::unsigned_view(packet) != plain) __builtin_trap();
  const auto h = sframe::decode_header(wxr::ByteView(plain).subspan(mediasig::kMinPacket));
  const auto want = !h                            ? mediasig::CardCheck::Malformed
                    : h->kid >> 8 == kSenderIndex ? mediasig::CardCheck::Valid
                                                  : mediasig::CardCheck::WrongKid;
  if (cards().check(packet) != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wxr::ByteView in(data, size);
  check_header(in);
  check_frames(in);
  check_cards(in);
  return 0;
}
