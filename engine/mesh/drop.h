#pragma once
// Nearby file drops between people who need not be contacts: the offer "WXD1", the
// accept "WXA1" carrying the receiver's one-time X25519 key, and the file in sealed
// chunks of 32 KiB under a key the two one-time keys agree. The receiver limits the
// offers it considers, per link and in all. Pure: no file data, no clock; the
// caller passes Unix milliseconds and carries the records.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "keys/crypto.h"
#include "mesh/lib.h"

namespace wxr::mesh {

inline constexpr std::size_t kDropChunk = 32'768;
inline constexpr std::uint64_t kMaxDropSize = std::uint64_t{1} << 31;

struct DropOffer {
  static constexpr std::size_t kFixed = 68;  // magic to created_ms
  static constexpr std::size_t kMaxFrom = 40;
  static constexpr std::size_t kMaxFileName = 120;
  static constexpr std::size_t kMaxMime = 60;

  std::string from;
  std::string file_name;
  std::string mime;
  Id16 id{};
  ByteArray<32> sender_key{};
  std::uint64_t size = 0;
  std::uint64_t created_ms = 0;

  // Each text goes as its longest prefix of at most 255 bytes that ends on a
  // character boundary.
  [[nodiscard]] Bytes encode() const;
  // Nothing for fewer than 68 bytes, another magic, a text running past the end or
  // not UTF-8, or a size outside 1..2^31. The texts come back cleaned; bytes after
  // the mime type are ignored.
  [[nodiscard]] static std::optional<DropOffer> decode(ByteView record);

  // size / 32,768 rounded up.
  [[nodiscard]] std::uint32_t chunk_count() const;
  friend bool operator==(const DropOffer&, const DropOffer&) = default;
};

// Keyed hash under the shared secret of "wxr-mesh/v1/drop", the id, then the
// sender's and the receiver's public keys.
[[nodiscard]] Secret<32> drop_key(const Secret<32>& shared, const Id16& id,
                                  const ByteArray<32>& sender_public,
                                  const ByteArray<32>& receiver_public);

// The sending side of one drop.
class DropSender {
 public:
  // Nothing for a size outside 1..2^31. Draws the one-time key and the drop id.
  [[nodiscard]] static std::optional<DropSender> create(std::string_view from,
                                                        std::string_view file_name,
                                                        std::uint64_t size, std::string_view mime,
                                                        std::uint64_t now_ms);

  // The short code, once, for the first accept record of this drop; nothing for a
  // short record, another magic or id, a low-order key or a second record.
  [[nodiscard]] std::optional<std::string> on_accept(ByteView record);
  // The sealed record of chunk `index`; nothing before acceptance, for more than
  // 32,768 bytes or an index at or past the chunk count. The caller gives full
  // chunks and the exact remainder last; the receiver refuses any other length.
  [[nodiscard]] std::optional<Bytes> chunk(std::uint32_t index, ByteView bytes) const;

  [[nodiscard]] const DropOffer& offer() const { return offer_; }
  [[nodiscard]] bool accepted() const { return accepted_; }

 private:
  DropSender(DropOffer offer, crypto::DhSecret secret)
      : offer_(std::move(offer)), secret_(std::move(secret)) {}

  DropOffer offer_;
  crypto::DhSecret secret_;
  bool accepted_ = false;
  Secret<32> key_;
};

enum class Verdict : std::uint8_t { Ask = 0, Spam = 1, Busy = 2, Invalid = 3 };

// The receiving side: pending offers, the per-link counts and the accepted drops.
class DropReceiver {
 public:
  static constexpr std::uint64_t kOfferLifeMs = 60'000;
  static constexpr std::uint64_t kLinkWindowMs = 60'000;
  static constexpr std::size_t kPerLink = 3;
  static constexpr std::size_t kMaxPending = 5;
  static constexpr std::uint64_t kActiveLifeMs = 600'000;

  struct Accepted {
    Bytes record;  // "WXA1", the id, our public key: 52 bytes
    std::string code;
  };
  struct Chunk {
    std::uint32_t index = 0;
    Bytes plaintext;  // to be written at index * 32,768
  };
  struct Progress {
    std::uint64_t size = 0;
    bool complete = false;
  };

  // While false every offer is Busy unread.
  bool enabled = true;

  // Busy while disabled or (counted against the link all the same) with 5 offers
  // pending; Invalid for a record that does not decode; Spam when the link had 3
  // offers counted in the last 60,000 ms; else Ask, the offer pending under its id
  // (replacing one of the same id). `link` names the mesh link it came on.
  [[nodiscard]] Verdict on_offer(ByteView record, const ByteArray<32>& link, std::uint64_t now_ms);
  // Takes the offer out of the pending table; nothing when it was not pending, is
  // 60,000 ms old or its key is of low order. Else the drop becomes active.
  [[nodiscard]] std::optional<Accepted> accept(const Id16& id, std::uint64_t now_ms);
  void decline(const Id16& id) { offers_.erase(id); }
  // The index and plaintext of a chunk of an active drop; nothing for a short
  // record, an index past the count, a failed tag or a plaintext that is not the
  // chunk's exact length. A repeated index is given again but counted once.
  [[nodiscard]] std::optional<Chunk> on_chunk(const Id16& id, ByteView record);
  // The drop's size and whether every chunk has arrived; a complete drop is
  // forgotten. Nothing for a drop that is not active.
  [[nodiscard]] std::optional<Progress> finish(const Id16& id);
  // Forgets drops accepted 600,000 ms ago or more and link counts 60,000 ms old.
  void expire(std::uint64_t now_ms);

  [[nodiscard]] std::size_t pending() const { return offers_.size(); }
  [[nodiscard]] const DropOffer* pending_offer(const Id16& id) const;
  [[nodiscard]] bool active(const Id16& id) const { return active_.contains(id); }

 private:
  struct Pending {
    DropOffer offer;
    std::uint64_t arrived = 0;
  };
  struct Active {
    Secret<32> key;
    DropOffer offer;
    std::uint64_t accepted_at = 0;
    std::uint32_t received = 0;
    std::vector<std::uint64_t> seen;  // one bit per chunk index
  };

  std::map<Id16, Pending> offers_;
  std::map<ByteArray<32>, std::deque<std::uint64_t>> recent_;
  std::map<Id16, Active> active_;
};

}  // namespace wxr::mesh
