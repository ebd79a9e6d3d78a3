#pragma once
// The live segment swarm's core. The publisher cuts its media into one-second
// segments per layer, seals each with SFrame and signs it (Segmenter); every viewer
// checks and opens them (SegmentOpener) and runs a SwarmPeer: its neighbours and
// what they hold, which segments to ask whom for, what to serve within its upload
// budget, and which segment to play at which video tier. Sans-I/O: times are
// milliseconds of the swarm clock, randomness is the caller's generator.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "calls/sframe.h"
#include "calls/util.h"

namespace wxr::calls::swarm {

inline constexpr std::uint8_t kLayers = 4;
inline constexpr std::uint8_t kMaxTier = 3;
// Cumulative rate of tier t in kbps: audio plus that tier's video.
inline constexpr std::array<double, 4> kTierKbps = {40, 190, 540, 1540};
inline constexpr std::string_view kSegLabel = "wexmor-seg|";
inline constexpr std::uint64_t kPlayDelayMs = 4'000;  // play seq s at s x 1,000 + this
inline constexpr std::uint64_t kMaxWaitMs = 400;      // a neighbour busier than this is skipped
inline constexpr std::uint64_t kInflightMs = 1'000;   // an unanswered request is sent again
inline constexpr std::uint64_t kLookahead = 4;        // seqs scheduled from play on
inline constexpr std::uint64_t kKeepBehind = 8;       // stored seqs kept behind play
inline constexpr std::uint8_t kMaxRejected = 2;       // bad segments that remove a neighbour
inline constexpr double kSeedPenaltyMs = 600;
inline constexpr double kAllLayersKbps = 2'190;

// Bytes per second of one layer alone: 5,000, 18,750, 62,500, 187,500; 0 above 3.
[[nodiscard]] std::uint64_t layer_bytes(std::uint8_t layer);
// The highest tier whose rate 0.8 x download_kbps reaches.
[[nodiscard]] std::uint8_t max_tier_for(double download_kbps);

// The layers fetched for a tier: [0] for tier 0, [0, 2, 3] for tier 3 with hedging,
// else [0, tier].
struct Layers {
  std::array<std::uint8_t, 3> at{};
  std::uint8_t n = 0;
  [[nodiscard]] const std::uint8_t* begin() const { return at.data(); }
  [[nodiscard]] const std::uint8_t* end() const { return at.data() + n; }
};
[[nodiscard]] Layers pull_layers(std::uint8_t tier, bool hedge);

// What a seq chosen at tier plays as, given which layers are held: audio is layer
// 0; tier is the highest from tier down to 2 that is held, else 1 if layer 1 is,
// else 0 (just tier when there is no audio or tier is 0).
struct PlayedTier {
  bool audio = false;
  std::uint8_t tier = 0;
};
[[nodiscard]] PlayedTier played_tier(const std::array<bool, 4>& holds, std::uint8_t tier);

struct SegmentHeader {
  ByteArray<64> signature{};
  ByteArray<32> hash{};  // SHA-256 of the sealed bytes
  std::uint64_t seq = 0;
  std::uint8_t layer = 0;
};

// "wexmor-seg|", meeting id, "|", u64 seq, layer byte, hash: what a segment's
// signature covers.
[[nodiscard]] Bytes signing_input(std::string_view meeting_id, std::uint64_t seq,
                                  std::uint8_t layer, const ByteArray<32>& hash);
// The header of sealed bytes: their SHA-256 and its Ed25519 signature by identity.
[[nodiscard]] SegmentHeader sign_segment(const util::Identity& identity,
                                         std::string_view meeting_id, std::uint64_t seq,
                                         std::uint8_t layer, ByteView sealed);
// True when the sealed bytes hash to the header's hash and the signature over it
// verifies strictly with host_key. The cheap hash comes first.
[[nodiscard]] bool verify_segment(ByteView host_key, std::string_view meeting_id,
                                  const SegmentHeader& header, ByteView sealed);

// The SFrame counter of (seq, layer): seq x 4 + (layer & 3).
[[nodiscard]] constexpr std::uint64_t counter(std::uint64_t seq, std::uint8_t layer) {
  return seq * 4 + (layer & 3u);
}

struct Sealed {
  SegmentHeader header;
  Bytes bytes;
};

// Seals and signs the publisher's segments. Owns its key and identity; one thread.
class Segmenter {
 public:
  // Seqs at or above this would wrap the counter seq x 4 + layer.
  static constexpr std::uint64_t kSeqLimit = std::uint64_t{1} << 62;

  Segmenter(std::string meeting_id, util::Identity identity, ByteView base_key,
            std::uint64_t key_id);

  // The signed, sealed segment, or nothing for a layer above 3, a seq of 2^62 or more,
  // or a seq at or below the last one sealed for that layer under the current key
  // (one key must never see one counter twice). Nothing changes on refusal.
  [[nodiscard]] std::optional<Sealed> seal(std::uint64_t seq, std::uint8_t layer, ByteView payload);
  // Derives the new key (the old one is wiped). Another (base key, key id) starts the
  // per-layer marks afresh; the same pair keeps them.
  void rekey(ByteView base_key, std::uint64_t key_id);

  [[nodiscard]] const util::Identity& identity() const { return identity_; }

 private:
  std::string meeting_id_;
  util::Identity identity_;
  sframe::SFrameKey key_;
  std::uint64_t key_id_;
  SecretBytes base_key_;  // kept to tell a rekey to the same pair
  std::array<std::optional<std::uint64_t>, kLayers> last_{};
};

// Checks key announcements and opens segments. Holds the current key and at most two
// previous ones, newest first; older keys are wiped as they fall off. One thread.
class SegmentOpener {
 public:
  static constexpr std::size_t kPrevious = 2;

  SegmentOpener(std::string meeting_id, const ByteArray<32>& host_key);
  SegmentOpener(std::string meeting_id, const ByteArray<32>& host_key, ByteView base_key,
                std::uint64_t key_id);

  // True, with (base key, key id) the new current key, when signature verifies over
  // key_message with the host key and the message ends with that key id (u64) and
  // base key. False changes nothing.
  [[nodiscard]] bool accept_key(ByteView key_message, ByteView signature, ByteView base_key,
                                std::uint64_t key_id);
  // The payload when a held key (current first) opens the sealed bytes and the
  // counter is the header's counter(seq, layer); else nothing.
  [[nodiscard]] std::optional<Bytes> open(const SegmentHeader& header, ByteView sealed) const;

  [[nodiscard]] const std::string& meeting_id() const { return meeting_id_; }
  [[nodiscard]] const ByteArray<32>& host_key() const { return host_key_; }
  // Test seam: the key object in slot 0 (current), 1 or 2 (previous), or null. Keys
  // sit on the heap so that a slot's address stays put while the key lives.
  [[nodiscard]] const void* key_slot(std::size_t i) const;

 private:
  std::string meeting_id_;
  ByteArray<32> host_key_;
  std::unique_ptr<sframe::SFrameKey> current_;
  std::array<std::unique_ptr<sframe::SFrameKey>, kPrevious> previous_;
};

struct Config {
  double upload_kbps = 0;
  double download_kbps = 2'000;
  bool metered = false;    // serve nothing, advertise nothing, no hedging
  bool desktop = false;    // serve with share 0.8 instead of 0.6
  bool relay_off = false;  // as metered, by the user's choice
  bool publisher = false;  // seeds, serves and pushes; never schedules or plays
};

struct Candidate {
  std::uint32_t index = 0;
  std::uint16_t rtt_ms = 0;
  bool relays = false;
  bool seed = false;
};

namespace role {
inline constexpr std::uint8_t kRelays = 1;  // may be asked
inline constexpr std::uint8_t kSeed = 2;    // asked at a penalty; a seed always relays
}  // namespace role

// One neighbour: what it holds in a window of 32 seqs per layer.
struct Nbr {
  std::array<std::uint32_t, kLayers> held{};  // bit k: seq base + k held
  std::uint32_t index = 0;
  std::uint32_t busy_until = 0;  // ms; do not ask before
  std::uint32_t base = 0;
  std::uint16_t rtt_ms = 0;
  std::uint8_t role = 0;
  std::uint8_t rejected = 0;

  // Records (seq, layer). A seq at or past base + 32 slides the window so that it is
  // the newest position; a seq below base, above u32 or of a layer above 3 is not
  // recorded.
  void mark(std::uint64_t seq, std::uint8_t layer);
  [[nodiscard]] bool holds(std::uint64_t seq, std::uint8_t layer) const;
};

struct Stored {
  SegmentHeader header;
  std::shared_ptr<const Bytes> sealed;  // shared with the pieces queued from it
};

// The answer to a neighbour's want.
struct Answer {
  enum class Kind : std::uint8_t { Serve, Busy, Refused, NotHeld };
  Kind kind = Kind::NotHeld;
  std::uint64_t busy_until = 0;  // Busy: when own upload is expected free
  Stored segment;                // Serve only
};

struct Request {
  std::uint64_t seq = 0;
  std::uint32_t index = 0;  // the neighbour to ask
  std::uint8_t layer = 0;
  bool operator==(const Request&) const = default;
};

struct Play {
  bool played = false;  // false: a stall (no audio)
  std::uint64_t seq = 0;
  std::uint8_t tier = 0;  // played only
  bool operator==(const Play&) const = default;
};

struct Counters {
  std::array<std::uint64_t, 4> played{};
  std::uint64_t served = 0;
  std::uint64_t served_bytes = 0;
  std::uint64_t choked = 0;
  std::uint64_t refused_metered = 0;
  std::uint64_t verified = 0;
  std::uint64_t rejected = 0;
  std::uint64_t fallback = 0;  // plays below the tier chosen for the seq
  std::uint64_t stalls = 0;
  std::uint64_t verify_ns = 0;
};

// One participant of a swarm. One thread; holds no clock and no generator.
class SwarmPeer {
 public:
  static constexpr std::uint32_t kTierThreshold = 6;

  // Max tier from 0.8 x download; starting tier min(max, 2).
  SwarmPeer(const Config& config, SegmentOpener opener, std::uint64_t play);

  // Keeps the current neighbours that are among the candidates, in their order and
  // with their state, then appends the new candidates in their order.
  void set_neighbours(const std::vector<Candidate>& candidates);
  // A neighbour's have: marks each layer of mask bits 0-3; busy until `until`
  // (clamped to u32). Unknown neighbours are ignored, as below.
  void on_have(std::uint32_t from, std::uint64_t seq, std::uint8_t mask, std::uint64_t until);
  // A neighbour backs off: busy until `until`; a request to it for (seq, layer) is
  // forgotten so that another holder is asked.
  void on_choke(std::uint32_t from, std::uint64_t seq, std::uint8_t layer, std::uint64_t until);
  // Serve, refuse (metered or relay off), not held, or busy when own upload is
  // booked more than 400 ms ahead. Serving books the upload for the segment.
  [[nodiscard]] Answer on_request(std::uint64_t now, std::uint64_t seq, std::uint8_t layer);
  // True and stored when the segment verifies; else charged to the sender, which is
  // dropped at its second bad segment.
  bool on_segment(std::uint32_t from, const SegmentHeader& header, Bytes sealed);
  // Stores a segment made here (the publisher's), unchecked.
  void seed(const SegmentHeader& header, Bytes sealed);
  // The payload of a stored segment that opens, or nothing.
  [[nodiscard]] std::optional<Bytes> open(std::uint64_t seq, std::uint8_t layer) const;
  // (held any, layer mask) of seq; (false, 0) when metered or relaying is off.
  [[nodiscard]] std::pair<bool, std::uint8_t> advertise(std::uint64_t seq) const;
  // Relaying, non-seed neighbours by (rtt, index), as many as the upload carries
  // all layers to (at least one).
  [[nodiscard]] std::vector<std::uint32_t> push_targets() const;
  // The wants to send now, at most one per (seq, layer) of the four seqs from play.
  // Nothing on the publisher. Called every 100 ms.
  [[nodiscard]] std::vector<Request> schedule(std::uint64_t now, util::Mulberry32& random);
  // Plays every seq that is due (play x 1,000 + 4,000 <= now), in order; nothing on
  // the publisher.
  [[nodiscard]] std::vector<Play> tick(std::uint64_t now);

  // Moves the play position (the swarm task does when its clock is first set).
  void set_play(std::uint64_t play) { play_ = play; }
  // The tier cap: lowers the maximum (and the tier with it).
  void set_max_tier(std::uint8_t max);
  void set_busy_until(std::uint64_t ms) { busy_until_ = ms; }
  // Drops the stored segments of seqs below seq (the publisher, which never plays,
  // prunes its store with this).
  void forget_before(std::uint64_t seq) { store_.erase(store_.begin(), store_.lower_bound({seq, 0})); }

  [[nodiscard]] std::uint64_t play() const { return play_; }
  [[nodiscard]] std::uint8_t tier() const { return tier_; }
  [[nodiscard]] std::uint8_t max_tier() const { return max_; }
  [[nodiscard]] std::uint64_t busy_until() const { return busy_until_; }
  [[nodiscard]] bool hedge() const { return !config_.metered && !config_.relay_off; }
  [[nodiscard]] double share() const { return config_.desktop ? 0.8 : 0.6; }
  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] const Counters& counters() const { return counters_; }
  [[nodiscard]] const std::vector<Nbr>& neighbours() const { return nbrs_; }
  [[nodiscard]] const SegmentOpener& opener() const { return opener_; }
  [[nodiscard]] SegmentOpener& opener() { return opener_; }
  [[nodiscard]] const Stored* stored(std::uint64_t seq, std::uint8_t layer) const;
  [[nodiscard]] std::size_t store_size() const { return store_.size(); }
  [[nodiscard]] bool in_flight(std::uint64_t seq, std::uint8_t layer) const {
    return inflight_.contains({seq, layer});
  }

 private:
  using SeqLayer = std::pair<std::uint64_t, std::uint8_t>;
  struct Inflight {
    std::uint64_t sent_at = 0;
    std::uint32_t index = 0;
  };

  Nbr* find(std::uint32_t index);
  std::optional<std::size_t> best_holder(std::uint64_t now, std::uint64_t seq, std::uint8_t layer,
                                         util::Mulberry32& random) const;
  void update_tier(bool ok, double x);
  Play play_one();

  Config config_;
  SegmentOpener opener_;
  std::map<SeqLayer, Inflight> inflight_;
  std::vector<Nbr> nbrs_;
  std::map<SeqLayer, Stored> store_;
  std::map<std::uint64_t, std::uint8_t> pulls_;
  std::uint64_t busy_until_ = 0;
  std::uint64_t play_ = 0;
  Counters counters_;
  std::uint32_t count_ = 0;
  std::uint8_t tier_ = 0;
  std::uint8_t max_ = 0;
};

}  // namespace wxr::calls::swarm
