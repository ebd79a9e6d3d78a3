#pragma once
// Meeting media: the mover between the front-end's loopback socket and the peers of a
// meeting. A front-end packet is stamped with this device's origin id, SFrame-
// encrypted, optionally signed and fanned out to the chosen peers (tag 10). A
// datagram from a peer is checked against the senders' cards, de-duplicated,
// relayed byte for byte to the other chosen peers, decrypted, put in order by a small
// jitter buffer and sent to the front-end.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "calls/media.h"
#include "calls/media_client.h"
#include "calls/mediasig.h"
#include "calls/sframe.h"
#include "calls/util.h"
#include "runtime/runtime.h"
#include "transport/conn.h"
#include "transport/udp.h"

namespace wxr::calls::meetmedia {

using mediasig::OriginId;

inline constexpr std::size_t kHeaderLen = 6;                     // the front-end header
inline constexpr std::size_t kPrefixLen = 14;                    // origin id + front-end header
inline constexpr std::size_t kMaxDatagram = conn::kMaxDatagram;  // 1,174
// With the longest SFrame header and no signature: 1,174 - 8 - 6 - 17 - 16.
inline constexpr std::size_t kMaxPayload =
    kMaxDatagram - 8 - kHeaderLen - sframe::kMaxHeaderLen - sframe::kTagLen;
inline constexpr std::size_t kMaxSignedPayload = kMaxPayload - mediasig::kSigLen;  // 1,063
inline constexpr std::size_t kMinFrontEnd = kHeaderLen;
inline constexpr std::size_t kMaxFrontEnd = kHeaderLen + kMaxPayload;  // 1,133
static_assert(kMaxPayload == 1127 && kMaxSignedPayload == 1063);
inline constexpr std::size_t kReadBuffer = 2048;
inline constexpr std::size_t kSeenPairs = 4096;
inline constexpr std::size_t kMaxJitterBuffers = 256;
inline constexpr std::size_t kJitterDepth = 9;
inline constexpr std::size_t kReplayWidth = 128;
// A sequence number this far behind an origin's newest is a sender that restarted.
inline constexpr std::int64_t kRestartDistance = 32768;
// The shell bridge's hello: pins the front-end address, originates nothing.
inline constexpr std::uint8_t kHello = 0x00;

// ---------------------------------------------------------------------------------
// Send counters kept for the engine's life, so that a key installed again (also in a
// reopened MeetMedia) never repeats a CTR. Keyed by a keyed BLAKE3 digest of the base
// key and KID under a random key of the ledger's own, so it holds no key material.
// At most 64 entries; the oldest goes first. Any thread.
class CtrLedger {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

  CtrLedger();
  // The counter of (base key, KID), made at 0 when the ledger has none. Holders of
  // one counter share it; one dropped from the ledger lives on with its holders.
  [[nodiscard]] Counter counter(ByteView base_key, std::uint64_t kid);
  [[nodiscard]] std::size_t size() const;

 private:
  Secret<32> key_;
  mutable std::mutex m_;
  std::list<std::pair<ByteArray<32>, Counter>> entries_;  // oldest first
};

// ---------------------------------------------------------------------------------
// One origin's replay window on the SFrame CTR: the highest accepted and a 128-bit
// map of those accepted at distances 0 to 127 below it.
class ReplayWindow {
 public:
  // True (and recorded) for a CTR not seen and not 128 or more below the highest.
  bool accept(std::uint64_t ctr);

 private:
  bool started_ = false;
  std::uint64_t highest_ = 0;
  unsigned __int128 bits_ = 0;  // bit d: highest - d was accepted
};

// One origin's reorder buffer: releases packets in sequence order, waits only on
// further packets (never on a timer) and holds at most 9.
class Jitter {
 public:
  struct Pushed {
    std::vector<Bytes> released;  // to deliver now, in order
    bool reordered = false;       // seq was not the number expected at entry
    std::uint64_t skipped = 0;    // sequence numbers given up
    bool restarted = false;       // seq was so far behind that the buffer began anew
  };
  // Late packets (behind the next expected, signed 32-bit) are dropped; one more than
  // 32,768 behind the newest accepted number restarts the buffer at seq.
  Pushed push(std::uint32_t seq, Bytes packet);
  void reset() { *this = Jitter(); }
  [[nodiscard]] std::size_t stored() const { return stored_.size(); }

 private:
  bool started_ = false;
  std::uint32_t next_ = 0;
  std::uint32_t newest_ = 0;
  std::map<std::uint32_t, Bytes> stored_;
};

// ---------------------------------------------------------------------------------

// One fan-out peer.
struct Nbr {
  std::optional<std::set<OriginId>> tiles;  // none: video of every origin
  std::uint8_t max_layer = 255;
  bool audio = true;
};
using PeerSet = std::map<PeerId, Nbr>;

struct RxKey {
  OriginId origin{};
  Bytes base_key;
  std::uint64_t kid = 0;
};

struct Stats {
  std::uint64_t sent = 0, forwarded = 0, delivered = 0, dup = 0, filtered = 0, decrypt_fail = 0,
                replayed = 0, reordered = 0, skipped = 0, card_unknown = 0, card_unsigned = 0,
                card_bad_sig = 0, card_kid = 0, hot_ns = 0, hot_packets = 0, no_key = 0,
                oversize = 0;
  // The 17 counters under their reply names, "hotNsPerPacket" as the mean.
  [[nodiscard]] std::vector<std::pair<std::string_view, std::uint64_t>> named() const;
};

class MeetMedia : public std::enable_shared_from_this<MeetMedia> {
 public:
  // Binds 127.0.0.1:0 and starts the reader on ex (which must outlive it). The own
  // origin is the first 8 bytes of device_id. Sends go through poster; the send
  // counters through ledger (a private one when null). A bind failure is the
  // system's error. Any thread.
  static std::expected<std::shared_ptr<MeetMedia>, std::error_code> open(
      runtime::Executor ex, std::shared_ptr<const MediaPoster> poster, const PeerId& device_id,
      std::shared_ptr<CtrLedger> ledger);
  // Aborts the reader, which then closes the socket.
  ~MeetMedia();
  MeetMedia(const MeetMedia&) = delete;
  MeetMedia& operator=(const MeetMedia&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The largest payload that always fits: 1,127, or 1,063 with a signing identity.
  [[nodiscard]] std::size_t max_payload() const;

  // Replaces the send key. CTR continues from the ledger's counter of (base key,
  // KID): 0 for a key never installed, where it stood for one installed before.
  void set_tx_key(ByteView base_key, std::uint64_t kid, std::optional<util::Identity> identity);
  // For each entry in order: a fresh key and replay window for the origin; its
  // jitter buffer and seen pairs are reset too. Origins not named keep theirs.
  void set_rx_keys(std::span<const RxKey> keys);
  void set_card(mediasig::MediaCard cards);
  void set_peers(PeerSet peers);
  // A copy of the fan-out set.
  [[nodiscard]] PeerSet peers() const;

  // One front-end packet (6 to 1,133 bytes; others are ignored): built, encrypted,
  // signed and fanned out. Without a send key it is dropped ("noKey"); a signed
  // datagram over 1,174 bytes is dropped ("oversize").
  void originate(ByteView packet);
  // One datagram from sender: checked, de-duplicated, relayed through poster, and
  // delivered to the front-end once one is pinned.
  void on_datagram(const MediaPoster& poster, const PeerId& sender, ByteView data);

  [[nodiscard]] Stats stats() const;
  // When a datagram from peer was last accepted; nothing when never (or the peer
  // has left the set).
  [[nodiscard]] std::optional<runtime::Clock::time_point> last_heard(const PeerId& peer) const;
  [[nodiscard]] std::optional<SocketAddr> front_end() const { return front_.get(); }

  // The front-end socket's descriptor and whether the reader has ended, for tests
  // that break the socket.
  [[nodiscard]] int socket_fd_for_testing() const { return socket_->native_handle(); }
  [[nodiscard]] bool reader_done_for_testing() const { return reader_.finished(); }

 private:
  MeetMedia() = default;
  struct Tx {
    sframe::SFrameKey key;
    std::uint64_t kid;
    CtrLedger::Counter ctr;
    std::optional<util::Identity> identity;
  };
  struct Rx {
    sframe::SFrameKey key;
    ReplayWindow window;
  };
  struct Pair {
    std::uint64_t origin;
    std::uint32_t seq;
    bool operator==(const Pair&) const = default;
  };
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept {
      return std::hash<std::uint64_t>()(p.origin * 0x9E3779B97F4A7C15ull ^ p.seq);
    }
  };
  struct JitterSlot {
    Jitter buffer;
    std::list<OriginId>::iterator lru;
  };

  static runtime::Task<void> read_loop(std::weak_ptr<MeetMedia> self, udp::UdpSocket socket);
  void on_front_end(ByteView packet, const SocketAddr& source);
  // Posts one job for the peers of the set that take the datagram; from is the
  // relaying peer (skipped), none for own packets.
  void fan_out(const PeerId* from, Bytes datagram, const MediaPoster& poster);
  [[nodiscard]] bool seen(std::uint64_t origin, std::uint32_t seq);
  void forget_origin(std::uint64_t origin, std::optional<std::uint32_t> keep);
  // The packet to deliver, or nothing when it is dropped (counted).
  std::optional<Bytes> open_frame(const OriginId& origin, Bytes view);
  Jitter::Pushed jitter_push(const OriginId& origin, std::uint32_t seq, Bytes packet);
  void add_hot(runtime::Clock::time_point start);
  template <class F>
  void count(F f) {
    std::lock_guard lk(stats_m_);
    f(stats_);
  }

  std::shared_ptr<const MediaPoster> poster_;
  std::shared_ptr<CtrLedger> ledger_;
  OriginId own_{};
  udp::UdpSocket socket_;
  std::uint16_t port_ = 0;
  media::FrontEndPin front_;

  mutable std::mutex peers_m_;
  PeerSet peers_;
  mutable std::mutex heard_m_;
  std::map<PeerId, runtime::Clock::time_point> heard_;
  mutable std::mutex cards_m_;
  std::shared_ptr<const mediasig::MediaCard> cards_;
  mutable std::mutex tx_m_;
  std::optional<Tx> tx_;
  mutable std::mutex rx_m_;
  std::map<OriginId, Rx> rx_;
  mutable std::mutex seen_m_;
  std::unordered_set<Pair, PairHash> seen_;
  std::deque<Pair> seen_order_;
  mutable std::mutex jitter_m_;
  std::map<OriginId, JitterSlot> jitter_;
  std::list<OriginId> jitter_lru_;  // most recent first
  mutable std::mutex stats_m_;
  Stats stats_;
  runtime::TaskHandle reader_;
};

}  // namespace wxr::calls::meetmedia
