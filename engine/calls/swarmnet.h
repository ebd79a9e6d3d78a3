#pragma once
// One open live swarm inside the engine: a loopback UDP socket through which the
// front-end hands the publisher's media in and receives played media out, the
// SwarmPeer, the table of peers, the reassembly of pieces, the upload queue with its
// token bucket, and the broadcast key. A 20 ms ticker and the loopback reader run on
// the engine's runtime; peer frames come in through on_frame; frames to peers leave
// as jobs for the client engine.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/secret.h"
#include "calls/media.h"
#include "calls/media_client.h"
#include "calls/meetmedia.h"
#include "calls/swarm.h"
#include "calls/swarmwire.h"
#include "calls/util.h"
#include "runtime/runtime.h"
#include "transport/udp.h"

namespace wxr::calls::swarmnet {

inline constexpr std::uint64_t kTickMs = 20;
inline constexpr std::uint64_t kScheduleMs = 100;
inline constexpr std::uint64_t kSecondMs = 1'000;
inline constexpr double kMinBucket = 98'304;      // bytes; also the bucket's start
inline constexpr double kBucketMs = 200;          // the bucket holds this much upload
inline constexpr std::uint64_t kCongested = 262'144;  // unacknowledged bytes
inline constexpr std::uint64_t kKeepSeqs = 12;    // the publisher's store, per layer
inline constexpr std::uint64_t kHaveSpan = 4;     // the once-a-second have: newest - 4 on
inline constexpr std::size_t kReadBuffer = 65'536;

struct Params {
  std::string meeting_id;
  ByteArray<32> host_key{};                 // the call signing public key
  std::optional<Secret<32>> call_seed;      // the publisher's; none on a viewer
  std::optional<Bytes> base_key;            // 32 bytes when given
  std::uint64_t key_id = 0;
  std::uint32_t generation = 0;
  double upload_kbps = 0;
  double download_kbps = 2'000;
  bool metered = false;
  bool desktop = false;
  bool relay_off = false;
  PeerId device_key{};  // seeds the scheduler's random source
};

struct Hooks {
  std::shared_ptr<const MediaPoster> poster;
  // Milliseconds of the swarm task's clock; the steady clock since open when empty.
  std::function<std::uint64_t()> clock_ms;
  // Per-layer seal marks live here, keyed by (base key and layer, key id), so that a
  // swarm reopened under the same key never seals a seq twice; a private one when
  // null.
  std::shared_ptr<meetmedia::CtrLedger> ledger;
  bool ticker = true;  // false: the owner calls tick (tests)
};

struct Outgoing {
  PeerId peer{};
  Bytes bytes;
  bool reliable = false;
};

struct Counters {
  std::uint64_t frames_in = 0, frames_out = 0, bytes_in = 0, bytes_out = 0, pieces_in = 0,
                pieces_out = 0, published = 0, delivered_layers = 0, delivered_bytes = 0,
                bad_frames = 0, queued_bytes = 0, busy_ns = 0, no_key = 0, seal_refused = 0;
};

// The swarm's state and every step that changes it, without sockets or tasks: each
// takes the task clock's now (ms) and appends frames for peers to out. One thread at
// a time (SwarmNet holds it under its mutex).
class State {
 public:
  State(Params params, std::shared_ptr<meetmedia::CtrLedger> ledger);

  [[nodiscard]] std::uint64_t swarm(std::uint64_t now) const;
  void on_frame(std::uint64_t now, const PeerId& key, ByteView bytes, std::vector<Outgoing>& out);
  // The ticker's pass; chunks are what goes to the front-end.
  void tick(std::uint64_t now, std::vector<Outgoing>& out, std::vector<Bytes>& chunks);
  // One loopback datagram; false when its source is not (or not the pinned) front-end.
  bool on_loopback(std::uint64_t now, const SocketAddr& source, ByteView datagram,
                   std::vector<Outgoing>& out);
  // The upload queue against the client, within the token bucket.
  void flush_uploads(std::uint64_t now, MediaClient& client);
  // False (nothing sent) on a viewer, for a key that is not 32 bytes, or for a
  // generation not above the last issued one (the first key takes any).
  bool rekey(std::uint32_t generation, ByteView base_key, std::uint64_t key_id,
             std::vector<Outgoing>& out);
  struct Add {
    PeerId key{};
    std::uint16_t rtt_ms = 100;
    bool relays = false;
    bool seed = false;
  };
  std::size_t set_peers_inner(const std::vector<Add>& add, const std::vector<PeerId>& drop,
                              std::vector<Outgoing>& out);
  std::uint8_t set_max_tier(std::uint8_t t);
  [[nodiscard]] nlohmann::json stats() const;

  std::uint32_t peer_index(const PeerId& key);
  [[nodiscard]] bool knows(const PeerId& key) const { return index_.contains(key); }
  [[nodiscard]] bool is_neighbour(const PeerId& key) const;
  [[nodiscard]] std::vector<PeerId> neighbours() const;

  [[nodiscard]] swarm::SwarmPeer& peer() { return peer_; }
  [[nodiscard]] const swarm::SwarmPeer& peer() const { return peer_; }
  [[nodiscard]] const Counters& counters() const { return c_; }
  [[nodiscard]] double tokens() const { return tokens_; }
  [[nodiscard]] std::size_t queued() const { return uploads_.size(); }
  [[nodiscard]] bool synced() const { return synced_; }
  [[nodiscard]] std::optional<SocketAddr> front_end() const { return front_; }
  [[nodiscard]] bool relays() const { return !params_.metered && !params_.relay_off; }
  [[nodiscard]] double rate() const;  // upload bytes per ms
  // Adds out to "framesOut" and "bytesOut" (what is posted).
  void count_out(const std::vector<Outgoing>& out);
  void add_busy(std::uint64_t ns) { c_.busy_ns += ns; }

 private:
  void serve_want(std::uint64_t now, const PeerId& key, std::uint64_t seq, std::uint8_t layer,
                  std::vector<Outgoing>& out);
  void announce_have(std::uint64_t now, std::uint64_t seq, std::vector<Outgoing>& out);
  void on_key(const PeerId& from, swarmwire::Key& key, ByteView bytes,
              std::vector<Outgoing>& out);
  void publish(std::uint64_t now, std::uint32_t seq, std::uint8_t layer, Bytes segment,
               std::vector<Outgoing>& out);
  void to_neighbours(const Bytes& frame, bool reliable, const PeerId* except,
                     std::vector<Outgoing>& out) const;
  [[nodiscard]] std::uint16_t delay(std::uint64_t now) const;
  [[nodiscard]] meetmedia::CtrLedger::Counter mark(std::uint8_t layer) const;

  Params params_;
  std::shared_ptr<meetmedia::CtrLedger> ledger_;
  std::optional<util::Identity> signer_;  // the publisher's
  swarm::SwarmPeer peer_;
  std::optional<swarm::Segmenter> segmenter_;
  SecretBytes base_key_;  // the current key, for the seal marks
  std::uint64_t key_id_ = 0;
  bool synced_ = false;
  std::int64_t offset_ = 0;
  std::deque<std::pair<PeerId, Bytes>> uploads_;
  std::uint32_t key_generation_ = 0;
  std::optional<Bytes> key_frame_;
  std::optional<SocketAddr> front_;  // the first loopback sender, pinned
  std::map<PeerId, std::uint32_t> index_;
  std::vector<PeerId> keys_;
  swarmwire::Assembler assembler_{64, 5'000};
  swarmwire::ChunkJoiner joiner_;
  Counters c_;
  std::optional<std::uint64_t> newest_;
  std::uint64_t next_schedule_ = 0;
  std::uint64_t next_second_ = 0;
  double tokens_ = kMinBucket;
  std::uint64_t tokens_at_ = 0;
  util::Mulberry32 random_;
};

class SwarmNet : public std::enable_shared_from_this<SwarmNet> {
 public:
  // Binds 127.0.0.1:0 on ex, makes the state (a publisher issues its first key at
  // once when a base key is given) and starts the reader and the ticker. A bind
  // failure is the system's error.
  [[nodiscard]] static std::expected<std::shared_ptr<SwarmNet>, std::error_code> open(
      runtime::Executor ex, Hooks hooks, Params params);
  // Aborts both tasks; jobs already posted find no state and do nothing.
  ~SwarmNet();
  SwarmNet(const SwarmNet&) = delete;
  SwarmNet& operator=(const SwarmNet&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // A swarm frame from a peer: counted, decoded and acted on under the lock once;
  // what it queued is posted after.
  void on_frame(const PeerId& peer, ByteView bytes);
  [[nodiscard]] bool knows_peer(const PeerId& peer) const;
  [[nodiscard]] bool is_neighbour(const PeerId& peer) const;
  std::size_t set_peers_inner(const std::vector<State::Add>& add, const std::vector<PeerId>& drop);
  bool rekey(std::uint32_t generation, ByteView base_key, std::uint64_t key_id);
  std::uint8_t set_max_tier(std::uint8_t t);
  [[nodiscard]] nlohmann::json stats() const;

  // One ticker pass (tests drive it when the ticker is off).
  void tick();
  // The flush job's body, on the client engine.
  void flush_uploads(MediaClient& client);
  [[nodiscard]] std::uint64_t now_ms() const;
  template <class F>
  auto with_state(F f) {
    std::lock_guard lk(m_);
    return f(state_);
  }

 private:
  SwarmNet(Hooks hooks, Params params, udp::UdpSocket socket, std::uint16_t port);
  static runtime::Task<void> ticker(std::weak_ptr<SwarmNet> self);
  static runtime::Task<void> reader(std::weak_ptr<SwarmNet> self, udp::UdpSocket socket);
  void on_loopback(const SocketAddr& source, ByteView datagram);
  // Counts and posts one job for the list; then a flush job when pieces wait.
  void post(std::vector<Outgoing> out, bool flush);
  void add_busy(runtime::Clock::time_point since);

  Hooks hooks_;
  runtime::Clock::time_point start_;
  udp::UdpSocket socket_;
  std::uint16_t port_ = 0;
  mutable std::mutex m_;
  State state_;
  std::mutex tasks_m_;
  std::vector<runtime::TaskHandle> tasks_;
};

}  // namespace wxr::calls::swarmnet
