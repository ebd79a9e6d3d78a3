#pragma once
// Packet sessions: the numbered, padded, AEAD-protected data datagrams (kind 0x10)
// of one connection after its handshake, with a 1,024-packet replay window and
// key phases that move to a successor key after 2^20 packets without any message.
//
// Datagram: 0x01 | 0x10 | connection id (u64 BE) | key phase (0/1) | packet number
// (u64 BE) | AEAD(padded plaintext). The whole 19-byte header is the associated data;
// the nonce is the packet number.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "base/secret.h"
#include "keys/suite.h"

namespace wxr {

// Why Session::open refused a datagram. Values 0 and 1 are those of WireError.
enum class SessionError : std::uint8_t {
  Truncated = 0,  // shorter than the header
  Malformed = 1,  // key phase byte above 1
  Replay = 4,     // packet number seen already, or 1,024 or more below the highest
  Decrypt = 5,    // the AEAD open failed under the key chosen for the packet
};

namespace session {
inline constexpr std::uint8_t kKind = 0x10;
inline constexpr std::size_t kHeaderLen = 19;
inline constexpr std::size_t kOverhead = kHeaderLen + crypto::kTagLen;  // 35
// The largest plaintext the connection builds; a full datagram is 1,215 bytes.
inline constexpr std::size_t kMaxPlaintext = 1180;
inline constexpr std::uint64_t kRekeyAfter = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kWindowBits = 1024;

// The padded size of an n-byte plaintext: the smallest of 64, 128, 256, 512, 1,024
// and 1,180 that holds it, or n itself above 1,180.
[[nodiscard]] std::size_t padded_len(std::size_t n);
}  // namespace session

// One direction's packet key: the AEAD key and the raw bytes its successor is
// derived from.
struct KeyState {
  Secret<32> raw;
  crypto::AeadKey aead;

  KeyState(Suite suite, Secret<32> key);
  // hkdf("wxr/v1/rekey", raw, ""), same AEAD family.
  [[nodiscard]] KeyState next(Suite suite) const;
};

struct SealedPacket {
  std::uint64_t packet_number = 0;
  Bytes datagram;
};

struct OpenedPacket {
  std::uint64_t packet_number = 0;
  Bytes plaintext;  // with its zero padding (padding frames to the frame parser)
};

// Not thread-safe; one session belongs to one connection on the network task.
// Movable, not copyable; every key is wiped when the session is dropped.
class Session {
 public:
  // suite selects the AEAD (AES-256-GCM for every suite but 1). The initiator passes
  // key 1 of the handshake outcome as send_key and key 2 as recv_key, the responder
  // the reverse. connection_id is the id written into every sealed header (the
  // peer's id for this connection). Counters, phases and the window start at zero.
  Session(Suite suite, const Secret<32>& send_key, const Secret<32>& recv_key,
          std::uint64_t connection_id);

  // Pads, numbers and seals one plaintext. Rekeys first when 2^20 packets were sealed
  // under the current send key. The plaintext buffer is taken over and wiped (spare
  // capacity included) before returning; give it 1,180 bytes of capacity to avoid a
  // reallocation while padding. The only allocation is the datagram. Cannot fail.
  [[nodiscard]] SealedPacket seal(Bytes&& plaintext);
  // The same into caller buffers, for a connection that reuses them: pads plaintext
  // in place, writes the whole datagram to datagram (replacing its contents, reusing
  // its capacity), then wipes plaintext over its whole capacity and empties it.
  // Returns the packet number. Neither buffer allocates when plaintext has 1,180
  // bytes of capacity and datagram 1,215.
  std::uint64_t seal_into(Bytes& plaintext, Bytes& datagram);

  // Checks, decrypts and records one received datagram. On any error the session is
  // unchanged (a forged packet moves neither the window nor the key phase).
  // Truncated: < 11 bytes, or < 19 bytes with a valid phase; Malformed: phase > 1;
  // Replay; Decrypt. Only the phase byte is read from the header: version, kind and
  // connection id are authenticated as associated data. The datagram is not retained.
  [[nodiscard]] std::expected<OpenedPacket, SessionError> open(ByteView datagram);
  // The same with the plaintext written to a caller buffer (replacing its contents,
  // reusing its capacity); returns the packet number. On an error plaintext is left
  // empty (anything decrypted under a failed tag is wiped first).
  [[nodiscard]] std::expected<std::uint64_t, SessionError> open_into(ByteView datagram,
                                                                     Bytes& plaintext);

  // Moves the send key to its successor and flips the send phase; seal calls it.
  void rekey();

  [[nodiscard]] Suite suite() const { return suite_; }
  [[nodiscard]] std::uint64_t connection_id() const { return connection_id_; }
  [[nodiscard]] std::uint64_t next_packet_number() const { return next_pn_; }
  [[nodiscard]] std::uint8_t send_phase() const { return send_phase_; }
  [[nodiscard]] std::uint8_t recv_phase() const { return recv_phase_; }
  // The highest packet number opened so far, or nothing before the first.
  [[nodiscard]] std::optional<std::uint64_t> highest_received() const;

  // Test hook: acts as if n packets had been sealed and lost (advances the packet
  // number and the count under the current key without sealing).
  void skip_sends_for_testing(std::uint64_t n);
  // Test hook: sets the next packet number and the count sealed under the current
  // send key, as if that many packets had been sealed and lost.
  void set_send_state_for_testing(std::uint64_t next_packet_number, std::uint64_t sent_under_key);

 private:
  [[nodiscard]] bool is_replay(std::uint64_t pn) const;
  void record(std::uint64_t pn);

  Suite suite_;
  std::uint64_t connection_id_;
  KeyState send_;
  KeyState recv_;
  std::optional<KeyState> prev_recv_;
  std::uint64_t next_pn_ = 0;
  std::uint64_t sent_under_key_ = 0;
  std::uint8_t send_phase_ = 0;
  std::uint8_t recv_phase_ = 0;
  bool received_any_ = false;
  std::uint64_t highest_ = 0;
  // A ring: bit (n mod 1024) is packet number n, for n from highest - 1023 to highest,
  // so that the next number in line sets one bit instead of shifting every word.
  std::array<std::uint64_t, 16> window_{};
};

}  // namespace wxr
