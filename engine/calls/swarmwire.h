#pragma once
// The bytes a live swarm exchanges: the five swarm frames, a segment cut into
// pieces of at most 16 KiB and put back together, the loopback chunks between the
// engine and the front-end, and the text signed for a key announcement. Pure
// encoding, decoding and bookkeeping; every integer is big-endian.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::calls::swarmwire {

inline constexpr std::uint8_t kMagic = 0x0A;
inline constexpr std::size_t kMaxHaveEntries = 32;
inline constexpr std::size_t kPieceHeader = 111;  // a piece frame without data
inline constexpr std::size_t kPieceData = 16'384;
inline constexpr std::size_t kMaxPiece = kPieceHeader + kPieceData;
inline constexpr std::size_t kMaxSegment = 1'048'576;
inline constexpr std::size_t kKeyFrame = 110;
inline constexpr std::size_t kChunkHeader = 6;
inline constexpr std::size_t kChunkData = 1'200;  // what the engine cuts for the front-end
inline constexpr std::uint8_t kLastChunk = 0x01;
inline constexpr std::string_view kKeyLabel = "wexmor-swkey|";

enum class Kind : std::uint8_t { Have = 1, Want = 2, Reply = 3, Piece = 4, Key = 5 };
enum class Reason : std::uint8_t { Busy = 0, Refused = 1, NotHeld = 2 };

struct HaveEntry {
  std::uint32_t seq = 0;
  std::uint8_t mask = 0;  // bit i: layer i held; any value travels
  bool operator==(const HaveEntry&) const = default;
};
struct Have {
  std::vector<HaveEntry> entries;  // only the first 32 are written
  std::uint16_t delay = 0;         // ms until the sender's upload is free
};
struct Want {
  std::uint32_t seq = 0;
  std::uint8_t layer = 0;
};
struct Reply {
  std::uint32_t seq = 0;
  std::uint8_t layer = 0;
  Reason reason = Reason::Busy;
  std::uint16_t wait = 0;
};
struct Piece {
  std::uint32_t seq = 0;
  std::uint8_t layer = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 1;
  std::uint32_t total = 0;  // bytes of the whole segment
  ByteArray<32> hash{};     // of the whole sealed segment, in every piece
  ByteArray<64> signature{};
  Bytes data;
};
struct Key {
  std::uint32_t generation = 0;
  std::uint64_t key_id = 0;
  Secret<32> base_key;
  ByteArray<64> signature{};  // over key_msg
};

// One swarm frame. Move-only: a Key carries a base key.
struct Frame {
  std::variant<Have, Want, Reply, Piece, Key> body;

  // 0x0A, the kind, then the body. A Have with more than 32 entries is written with
  // its first 32; a Piece's data is written as it stands (callers cut with pieces).
  [[nodiscard]] Bytes encode() const;
  // The frame, or nothing (no reason given) unless the length is exact for Have,
  // Want, Reply and Key and 111 to 16,495 for Piece; a Have of at most 32 entries,
  // layers below 4, reasons at most 2, a piece index below its count and a total of
  // at most 1 MiB. Never allocates more than the input's length.
  [[nodiscard]] static std::optional<Frame> decode(ByteView bytes);
};

// The Piece frames of a segment: ceil(length / 16 KiB) of them, at least one (an
// empty segment gives one without data), each with the segment's total, hash and
// signature. The segment is at most kMaxSegment bytes (the caller's limit; a longer
// one would give counts the decoder refuses).
[[nodiscard]] std::vector<Bytes> pieces(std::uint32_t seq, std::uint8_t layer,
                                        const ByteArray<32>& hash, const ByteArray<64>& signature,
                                        ByteView data);

// The loopback datagrams of a segment: u32 seq, u8 layer, u8 flags (kLastChunk on the
// last), then at most size bytes of data (size 0 counts as 1); at least one chunk.
[[nodiscard]] std::vector<Bytes> chunks(std::uint32_t seq, std::uint8_t layer, ByteView data,
                                        std::size_t size);

// "wexmor-swkey|", the meeting id, "|", u32 generation, u64 key id, the base key:
// the bytes a Key frame's signature covers. Holds the base key, so it wipes itself.
[[nodiscard]] SecretBytes key_msg(std::string_view meeting_id, std::uint32_t generation,
                                  std::uint64_t key_id, ByteView base_key);

// Joins the chunks the front-end sends, per (seq, layer).
class ChunkJoiner {
 public:
  // Buffers held at once; a new one past this drops the buffer of the lowest seq, so
  // that a local sender counting seqs down cannot grow the joiner without end.
  static constexpr std::size_t kMaxBuffers = 64;

  // The whole segment when this is its last chunk, else nothing. A chunk that would
  // take its segment past 1 MiB drops that segment's buffer. A chunk that is not the
  // last drops every buffer whose seq + 8 is below its seq.
  [[nodiscard]] std::optional<Bytes> push(std::uint32_t seq, std::uint8_t layer, bool last,
                                          ByteView data);
  [[nodiscard]] std::size_t buffers() const { return buffers_.size(); }
  [[nodiscard]] bool holds(std::uint32_t seq, std::uint8_t layer) const {
    return buffers_.contains({seq, layer});
  }

 private:
  std::map<std::pair<std::uint32_t, std::uint8_t>, Bytes> buffers_;
};

// A segment whose pieces all arrived from one peer.
struct Segment {
  std::uint32_t peer = 0;
  std::uint32_t seq = 0;
  std::uint8_t layer = 0;
  ByteArray<32> hash{};
  ByteArray<64> signature{};
  Bytes data;
};

// Puts pieces back together, keyed by (peer index, seq, layer) so that pieces of
// two peers never mix. What one neighbour can make it hold is bounded: a piece is
// taken only with the count and data length that pieces() gives for its total and
// index, one peer holds at most kMaxPerPeer partials, and all peers at most
// max_partials, each living at most ttl_ms.
class Assembler {
 public:
  static constexpr std::size_t kMaxPerPeer = 16;

  explicit Assembler(std::size_t max_partials = 64, std::uint64_t ttl_ms = 5'000)
      : max_(max_partials), ttl_(ttl_ms) {}

  // The completed segment, or nothing. A piece whose count, total, hash or signature
  // differs from its partial's starts that partial over; a repeated piece changes
  // nothing; a piece for a new segment is dropped when the map is full of partials
  // younger than the time to live. now is the swarm clock in ms.
  // The piece's data is moved into the partial.
  [[nodiscard]] std::optional<Segment> push(std::uint32_t peer, std::uint64_t now, Piece piece);
  // Drops every partial at least ttl_ms old.
  void expire(std::uint64_t now);
  [[nodiscard]] std::size_t partials() const { return partials_.size(); }

 private:
  using PartialKey = std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>;
  struct Partial {
    std::vector<std::optional<Bytes>> slots;
    std::uint32_t total = 0;
    ByteArray<32> hash{};
    ByteArray<64> signature{};
    std::uint16_t received = 0;
    std::uint64_t created = 0;
  };
  bool make_room(std::uint32_t peer, std::uint64_t now);

  std::size_t max_;
  std::uint64_t ttl_;
  std::map<PartialKey, Partial> partials_;
};

}  // namespace wxr::calls::swarmwire
