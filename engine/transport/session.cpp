#include "transport/session.h"

#include <algorithm>

#include "base/wire.h"

namespace wxr {

namespace session {
std::size_t padded_len(std::size_t n) {
  static constexpr std::array<std::size_t, 6> kSizes = {64, 128, 256, 512, 1024, kMaxPlaintext};
  for (std::size_t s : kSizes) {
    if (n <= s) return s;
  }
  return n;
}
}  // namespace session

namespace {

// Grows a plaintext to its padded size with zeros, wiping the old buffer if the
// vector has to move.
void pad(Bytes& p) {
  const std::size_t want = session::padded_len(p.size());
  if (want <= p.capacity()) {
    p.resize(want, 0);
    return;
  }
  Bytes grown(want, 0);
  std::copy(p.begin(), p.end(), grown.begin());
  if (p.capacity() != 0) secure_wipe(p.data(), p.capacity());
  p.swap(grown);
}

void wipe_all(Bytes& p) {
  if (p.capacity() != 0) secure_wipe(p.data(), p.capacity());
  p.clear();
}

void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

std::uint64_t read_be64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

KeyState::KeyState(Suite suite, Secret<32> key)
    : raw(std::move(key)), aead(suite.uses_aes(), raw) {}

KeyState KeyState::next(Suite suite) const {
  return KeyState(suite, crypto::hkdf<32>("wxr/v1/rekey", raw.view()));
}

Session::Session(Suite suite, const Secret<32>& send_key, const Secret<32>& recv_key,
                 std::uint64_t connection_id)
    : suite_(suite),
      connection_id_(connection_id),
      send_(suite, send_key.clone()),
      recv_(suite, recv_key.clone()) {}

void Session::rekey() {
  send_ = send_.next(suite_);  // the move-assignment wipes the old raw bytes
  send_phase_ ^= 1;
  sent_under_key_ = 0;
}

SealedPacket Session::seal(Bytes&& plaintext) {
  Bytes p = std::move(plaintext);
  SealedPacket out;
  out.datagram.reserve(session::kOverhead + session::padded_len(p.size()));
  out.packet_number = seal_into(p, out.datagram);
  return out;
}

std::uint64_t Session::seal_into(Bytes& plaintext, Bytes& datagram) {
  if (sent_under_key_ >= session::kRekeyAfter) rekey();
  const std::uint64_t pn = next_pn_++;
  ++sent_under_key_;
  pad(plaintext);

  datagram.resize(session::kOverhead + plaintext.size());
  const std::span<std::uint8_t> header(datagram.data(), session::kHeaderLen);
  header[0] = wire::kVersion;
  header[1] = session::kKind;
  put_be64(&header[2], connection_id_);
  header[10] = send_phase_;
  put_be64(&header[11], pn);
  send_.aead.seal_into(pn, header, plaintext, std::span(datagram).subspan(session::kHeaderLen));
  wipe_all(plaintext);
  return pn;
}

std::optional<std::uint64_t> Session::highest_received() const {
  if (!received_any_) return std::nullopt;
  return highest_;
}

bool Session::is_replay(std::uint64_t pn) const {
  if (!received_any_ || pn > highest_) return false;
  if (highest_ - pn >= session::kWindowBits) return true;
  const std::uint64_t slot = pn % session::kWindowBits;
  return (window_[slot / 64] >> (slot % 64)) & 1;
}

void Session::record(std::uint64_t pn) {
  const auto slot_bit = [](std::uint64_t q) { return std::uint64_t{1} << (q % 64); };
  const auto slot_word = [](std::uint64_t q) { return (q % session::kWindowBits) / 64; };
  if (!received_any_) {
    received_any_ = true;
    window_.fill(0);
    highest_ = pn;
  } else if (pn > highest_) {
    // The slots of the numbers skipped over still hold numbers that just left the
    // window: cleared, one bit at a time (no bit at all for the next number in line).
    if (pn - highest_ >= session::kWindowBits) {
      window_.fill(0);
    } else {
      for (std::uint64_t q = highest_ + 1; q < pn; ++q) window_[slot_word(q)] &= ~slot_bit(q);
    }
    highest_ = pn;
  }
  window_[slot_word(pn)] |= slot_bit(pn);
}

std::expected<OpenedPacket, SessionError> Session::open(ByteView d) {
  OpenedPacket out;
  auto pn = open_into(d, out.plaintext);
  if (!pn) return std::unexpected(pn.error());
  out.packet_number = *pn;
  return out;
}

std::expected<std::uint64_t, SessionError> Session::open_into(ByteView d, Bytes& plaintext) {
  const auto fail = [&](SessionError e) {
    plaintext.clear();
    return std::unexpected(e);
  };
  if (d.size() < 11) return fail(SessionError::Truncated);
  const std::uint8_t phase = d[10];
  if (phase > 1) return fail(SessionError::Malformed);
  if (d.size() < session::kHeaderLen) return fail(SessionError::Truncated);
  const std::uint64_t pn = read_be64(d.subspan(11, 8));
  if (is_replay(pn)) return fail(SessionError::Replay);
  if (d.size() < session::kOverhead) return fail(SessionError::Decrypt);

  const ByteView header = d.first(session::kHeaderLen);
  const ByteView sealed = d.subspan(session::kHeaderLen);
  // Not cleared first: a reused buffer of the previous packet's size is only cut
  // or grown by the difference, where clearing would zero every byte the cipher
  // is about to write.
  plaintext.resize(sealed.size() - crypto::kTagLen);
  // open_into zeroes what it wrote when the tag fails.
  const auto refuse = [&] { return fail(SessionError::Decrypt); };

  if (phase == recv_phase_) {
    if (!recv_.aead.open_into(pn, header, sealed, plaintext)) return refuse();
  } else if (prev_recv_ && received_any_ && pn < highest_) {
    // A late packet of the old phase; nothing about the keys changes.
    if (!prev_recv_->aead.open_into(pn, header, sealed, plaintext)) return refuse();
  } else {
    KeyState successor = recv_.next(suite_);
    if (!successor.aead.open_into(pn, header, sealed, plaintext)) {
      return refuse();  // successor wiped on scope exit
    }
    prev_recv_ = std::move(recv_);
    recv_ = std::move(successor);
    recv_phase_ = phase;
  }
  record(pn);
  return pn;
}

void Session::skip_sends_for_testing(std::uint64_t n) {
  next_pn_ += n;
  sent_under_key_ += n;
}

void Session::set_send_state_for_testing(std::uint64_t next_packet_number,
                                         std::uint64_t sent_under_key) {
  next_pn_ = next_packet_number;
  sent_under_key_ = sent_under_key;
}

}  // namespace wxr
