#pragma once
// Channels: one-to-many broadcast feeds. The owner and the admins it names publish
// signed posts sealed under a key derived from the channel's read key; members take
// posts in from neighbours, keep the newest, and pass each new one on to a few other
// neighbours within a per-channel relay budget. Members trade digests (ids of their
// newest posts) and answer with the posts the other lacks.
//
// Records (all integers big-endian, lengths QUIC varints in their shortest form):
//   Post:          channel id 16, author 32, time 8 (ms), nonce 8, vbytes ciphertext, sig 64
//   AdminList:     channel id 16, version 8, count 1, count keys of 32, sig 64
//   ChannelInvite: 0x01, channel id 16, owner 32, read key 32, vbytes name (UTF-8)
// Decoders ignore bytes after the last field.
//
// Single-threaded: a Channel belongs to one task; nothing here locks.
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "keys/crypto.h"
#include "base/secret.h"
#include "base/wire.h"

namespace wxr::channel {

using ChannelId = ByteArray<16>;
using PostId = ByteArray<16>;
using Key = ByteArray<32>;
using Signature = ByteArray<64>;

inline constexpr std::size_t kMaxCiphertext = 65536;
inline constexpr std::size_t kMaxBody = kMaxCiphertext - crypto::kTagLen;  // 65,520
inline constexpr std::size_t kMaxWireCiphertext = 65600;  // decodable; sig_ok refuses above 65,536
inline constexpr std::size_t kMaxPosts = 500;
inline constexpr std::size_t kMaxSeen = 20000;
inline constexpr std::size_t kMaxAdmins = 64;
inline constexpr std::size_t kMaxInviteName = 200;  // bytes
inline constexpr std::size_t kNameChars = 80;       // characters kept by create
inline constexpr std::size_t kMaxNeighbours = 256;
inline constexpr std::size_t kOwnFanoutFloor = 8;
// A post stamped further ahead of the receiver's clock is refused: once evicted it
// would raise the floor past every honest post for as long as it is ahead.
inline constexpr std::uint64_t kMaxAheadMs = 600000;
inline constexpr std::uint64_t kHourMs = 3600000;
inline constexpr std::uint64_t kDayMs = 86400000;

inline constexpr std::string_view kPostLabel = "wxr/v1/chan-post";
inline constexpr std::string_view kAdminsLabel = "wxr/v1/chan-admins";
inline constexpr std::string_view kReadContext = "wxr/v1/chan-read";
inline constexpr std::uint8_t kInviteVersion = 1;

// Text cut to at most max_chars characters and max_bytes bytes, at a character
// boundary; ill-formed UTF-8 is first replaced by U+FFFD.
[[nodiscard]] std::string cut_name(std::string_view text, std::size_t max_chars,
                                   std::size_t max_bytes);

// What a member needs to read a channel: name, id, owner key, read key. Move-only
// (the read key wipes itself); clone() copies.
struct ChannelInvite {
  std::string name;
  ChannelId id{};
  Key owner{};
  Secret<32> read_key;

  [[nodiscard]] Bytes encode() const;
  // Truncated: 80 bytes or fewer, or the name runs past the end. Malformed: a first
  // byte other than 1, a non-shortest length, a name that is not UTF-8. Invalid: a
  // name over 200 bytes.
  [[nodiscard]] static wire::Result<ChannelInvite> decode(ByteView in);
  [[nodiscard]] ChannelInvite clone() const;
};

// The owner-signed list of keys that may post besides the owner.
struct AdminList {
  ChannelId channel{};
  std::uint64_t version = 0;
  std::vector<Key> admins;
  Signature signature{};

  // Nothing for more than 64 keys (such a list would never verify).
  [[nodiscard]] static std::optional<AdminList> sign(const crypto::Identity& owner,
                                                     const ChannelId& channel,
                                                     std::uint64_t version, std::vector<Key> keys);
  // The list a member holds before any verified one: no admins, version 0, zero
  // signature; only the owner may post under it.
  [[nodiscard]] static AdminList empty(const ChannelId& channel);
  [[nodiscard]] Bytes encode() const;
  // Truncated below 25 bytes or when the keys or signature are cut short.
  [[nodiscard]] static wire::Result<AdminList> decode(ByteView in);
  // False for more than 64 keys; else the strict Ed25519 check under owner.
  [[nodiscard]] bool verify(const Key& owner) const;
  [[nodiscard]] Bytes signed_bytes() const;
  friend bool operator==(const AdminList&, const AdminList&) = default;
};

struct Post {
  ChannelId channel{};
  Key author{};
  std::uint64_t time = 0;  // Unix ms
  std::uint64_t nonce = 0;
  Bytes ciphertext;
  Signature signature{};

  // Seals body under the channel's post key with a random nonce and signs it.
  // Nothing for a body over 65,520 bytes.
  [[nodiscard]] static std::optional<Post> create(const ChannelInvite& channel,
                                                  const crypto::Identity& author,
                                                  std::uint64_t time, ByteView body);
  // create with the nonce given (tests and golden vectors).
  [[nodiscard]] static std::optional<Post> create_with_nonce(const ChannelInvite& channel,
                                                             const crypto::Identity& author,
                                                             std::uint64_t time,
                                                             std::uint64_t nonce, ByteView body);
  [[nodiscard]] Bytes encode() const;
  // Truncated: fewer than 64 bytes before the ciphertext, a ciphertext or signature
  // cut short. Invalid: a ciphertext length over 65,600. Malformed: a non-shortest
  // length (so one post has one encoding and one id).
  [[nodiscard]] static wire::Result<Post> decode(ByteView in);
  // First 16 bytes of BLAKE3 over encode().
  [[nodiscard]] PostId id() const;
  // The body, or nothing when the ciphertext does not open under read_key.
  [[nodiscard]] std::optional<Bytes> open(const Secret<32>& read_key) const;
  // False over 65,536 bytes of ciphertext; else the strict check under author.
  [[nodiscard]] bool sig_ok() const;
  [[nodiscard]] Bytes signed_bytes() const;
  friend bool operator==(const Post&, const Post&) = default;
};

struct RelayLimits {
  std::uint64_t fanout = 4;
  std::uint64_t daily_bytes = 33554432;
  std::uint32_t hourly_posts = 120;
  friend bool operator==(const RelayLimits&, const RelayLimits&) = default;
};

enum class ReceiveError : std::uint8_t {
  Duplicate,     // already taken in, or older than the floor
  Forged,        // the signature does not verify (or the ciphertext is oversized)
  NotAdmin,      // the author is neither the owner nor on the admin list
  WrongChannel,  // the post names another channel
  TooNew,        // stamped more than kMaxAheadMs after now
};
[[nodiscard]] std::string_view to_string(ReceiveError e);

struct Received {
  PostId id{};
  std::optional<Bytes> body;    // present when read is set and the post opened
  std::vector<Key> forward_to;  // empty when not forwarded
};

struct Published {
  Post post;
  std::vector<Key> forward_to;
};

// Relay counters of the current clock hour and day.
struct RelayCounters {
  std::uint64_t hour = 0;
  std::uint32_t hour_posts = 0;
  std::uint64_t day = 0;
  std::uint64_t day_bytes = 0;
  std::uint64_t total = 0;
  friend bool operator==(const RelayCounters&, const RelayCounters&) = default;
};

struct HeldPost {
  PostId id{};
  Post post;
  std::uint64_t seq = 0;  // arrival number, names the post's store record
};

class Channel {
 public:
  // A new channel held by its owner: fresh id and read key, the name cut to 80
  // characters (and 200 bytes, so every invite decodes), admin list version 1
  // naming the owner, read set, default limits.
  [[nodiscard]] static Channel create(const crypto::Identity& owner, std::string_view name);
  // The channel as a member holds it: no posts, floor 0, no neighbours. An admin
  // list that names another channel or does not verify under the invite's owner is
  // not trusted: the member starts from AdminList::empty (owner alone may post).
  [[nodiscard]] static Channel join(ChannelInvite invite, const AdminList& admins, bool read,
                                    RelayLimits limits);

  [[nodiscard]] bool is_admin(const Key& key) const;
  // Takes list when it names this channel, has a higher version and verifies under
  // the owner key; false, changing nothing, otherwise.
  bool update_admins(const AdminList& list);
  // Nothing when the author is not an admin, the body is over 65,520 bytes, or the
  // post is refused on intake; otherwise the post (already taken in) and the
  // neighbours to send it to.
  [[nodiscard]] std::optional<Published> publish(const crypto::Identity& author, std::uint64_t time,
                                                 ByteView body);
  // Takes a post in. from: the neighbour it came from, none for an own post. A
  // refusal changes nothing. Checks run cheapest first: channel, seen/floor/clock,
  // signature, author's right.
  [[nodiscard]] std::expected<Received, ReceiveError> receive(const Post& post,
                                                              const std::optional<Key>& from,
                                                              std::uint64_t now);
  // Ids of the newest n posts, newest first.
  [[nodiscard]] std::vector<PostId> digest(std::size_t n) const;
  // Up to n held posts whose ids are not in theirs, the newest such, oldest first.
  [[nodiscard]] std::vector<Post> missing_for(std::span<const PostId> theirs, std::size_t n) const;
  // Held posts, oldest arrival first.
  [[nodiscard]] const std::deque<HeldPost>& posts() const { return posts_; }

  // Replaces the neighbour list; false (changing nothing) over 256 keys.
  bool set_neighbours(std::vector<Key> keys);
  [[nodiscard]] const std::vector<Key>& neighbours() const { return neighbours_; }
  void set_read(bool read) { read_ = read; }

  [[nodiscard]] const ChannelInvite& invite() const { return invite_; }
  [[nodiscard]] const ChannelId& id() const { return invite_.id; }
  [[nodiscard]] const AdminList& admins() const { return admins_; }
  [[nodiscard]] bool read() const { return read_; }
  [[nodiscard]] const RelayLimits& limits() const { return limits_; }
  [[nodiscard]] const RelayCounters& counters() const { return counters_; }
  // Newest time of any evicted post; posts stamped below it are refused.
  [[nodiscard]] std::uint64_t floor() const { return floor_; }
  // Posts stamped below this are refused too: it passes the time of every id that
  // left the seen set, so a forgotten post cannot come back.
  [[nodiscard]] std::uint64_t seen_floor() const { return seen_floor_; }
  [[nodiscard]] std::size_t seen_count() const { return seen_.size(); }
  [[nodiscard]] std::uint64_t rng_state() const { return rng_; }
  [[nodiscard]] std::uint64_t next_seq() const { return next_seq_; }
  [[nodiscard]] bool evicted_any() const { return evicted_any_; }

  // State as kept in the store (see channel_store.h). restore_posts takes held
  // posts oldest first and rebuilds the seen set from them alone.
  struct Saved {
    bool read = true;
    RelayLimits limits;
    RelayCounters counters;
    std::uint64_t floor = 0;
    std::uint64_t seen_floor = 0;
    bool evicted_any = false;
    std::uint64_t rng = 0;
    std::uint64_t next_seq = 0;
    std::vector<Key> neighbours;
  };
  [[nodiscard]] static Channel restore(ChannelInvite invite, AdminList admins, const Saved& s,
                                       std::vector<HeldPost> posts);

 private:
  struct IdHash {
    std::size_t operator()(const PostId& id) const noexcept;
  };
  Channel(ChannelInvite invite, AdminList admins, bool read, RelayLimits limits);
  void remember(const PostId& id, std::uint64_t time);
  void hold(const PostId& id, const Post& post);
  void roll_windows(std::uint64_t now);
  std::vector<Key> forward(const Post& post, const std::optional<Key>& from);
  std::vector<Key> pick(std::vector<Key> candidates, std::size_t n);

  ChannelInvite invite_;
  AdminList admins_;
  std::vector<Key> neighbours_;
  std::deque<HeldPost> posts_;
  std::uint64_t floor_ = 0;
  std::uint64_t seen_floor_ = 0;
  bool evicted_any_ = false;
  std::unordered_set<PostId, IdHash> seen_;
  struct SeenEntry {
    PostId id;
    std::uint64_t time;
  };
  std::deque<SeenEntry> seen_order_;
  bool read_ = true;
  RelayLimits limits_;
  RelayCounters counters_;
  std::uint64_t rng_ = 1;
  std::uint64_t next_seq_ = 0;
};

}  // namespace wxr::channel
