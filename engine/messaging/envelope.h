#pragma once
// Envelopes: the end-to-end application messages between two installations, on
// the wire (framed on stream 0, sealed by the ratchet, in onion cells and mailbox
// items) and in storage (conversation-log records, own-device copies).
//
// Layout: version 0x01, kind tag, then the kind's fields. Integers big-endian;
// "bytes" are a varint length and the bytes; fixed-size ids are written bare.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/wire.h"
#include "messaging/files.h"
#include "base/addr.h"

namespace wxr {

namespace envelope {

using Id16 = ByteArray<16>;
using Key32 = ByteArray<32>;

inline constexpr std::uint8_t kVersion = 0x01;
inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxMembers = 255;
inline constexpr std::size_t kMaxChunkIndexes = 1024;
inline constexpr std::size_t kMaxProof = 64;
inline constexpr std::size_t kMaxChunkData = 65536;
inline constexpr std::size_t kMaxFileName = 1024;
inline constexpr std::size_t kMaxName = 256;
inline constexpr std::size_t kMaxDeviceList = 65536;
inline constexpr std::size_t kMaxHelloAddrs = 8;
inline constexpr std::size_t kMaxKeyPackage = 4096;
inline constexpr std::size_t kMaxGroupBlob = 1048576;  // welcome, commit, gossip, sealed
inline constexpr std::size_t kMaxGroupApp = 66560;
inline constexpr std::size_t kMaxPushToken = 512;
inline constexpr std::size_t kMaxPqKey = 1184;
inline constexpr std::size_t kMaxOnionAd = 65536;
inline constexpr std::size_t kMaxOnionCell = 1200;
inline constexpr std::size_t kMaxBitfield = 524288;
inline constexpr std::size_t kMaxLeaves = 16384;

struct Chat {  // tag 1
  Id16 conv{};
  Id16 message_id{};
  std::uint64_t counter = 0;
  std::uint64_t time_ms = 0;
  std::vector<Key32> members;  // at most 255 are written
  Bytes body;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Delivered {  // tag 2
  Id16 message_id{};
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
struct Read {  // tag 3
  Id16 message_id{};
  friend bool operator==(const Read&, const Read&) = default;
};
struct ChunkRequest {  // tag 4
  Key32 file_id{};
  std::vector<std::uint64_t> indexes;  // each below 2^62
  friend bool operator==(const ChunkRequest&, const ChunkRequest&) = default;
};
struct Chunk {  // tag 5
  Key32 file_id{};
  std::uint64_t index = 0;   // below 2^62
  std::vector<Key32> proof;  // at most 64 are written
  Bytes data;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
struct FileOffer {  // tag 6
  Id16 conv{};
  Id16 message_id{};
  files::Manifest manifest;
  std::string name;

  FileOffer() = default;
  FileOffer(Id16 c, Id16 m, files::Manifest man, std::string n)
      : conv(c), message_id(m), manifest(std::move(man)), name(std::move(n)) {}
  // Copies clone the file key, so envelopes stay copyable values.
  FileOffer(const FileOffer& o) : FileOffer(o.conv, o.message_id, o.manifest.clone(), o.name) {}
  FileOffer& operator=(const FileOffer& o) {
    if (this != &o) *this = FileOffer(o);
    return *this;
  }
  FileOffer(FileOffer&&) noexcept = default;
  FileOffer& operator=(FileOffer&&) noexcept = default;
  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};
struct Hello {  // tag 7
  std::string name;
  std::optional<SocketAddr> relay;
  Bytes device_list;
  std::vector<SocketAddr> addrs;  // at most 8 are written
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct GroupInvite {  // tag 8
  Id16 conv{};
  std::string name;
  friend bool operator==(const GroupInvite&, const GroupInvite&) = default;
};
struct GroupKeyPackage {  // tag 9
  Id16 conv{};
  Bytes key_package;
  friend bool operator==(const GroupKeyPackage&, const GroupKeyPackage&) = default;
};
struct GroupWelcome {  // tag 10
  Id16 conv{};
  Id16 message_id{};
  std::string name;
  Bytes welcome;
  friend bool operator==(const GroupWelcome&, const GroupWelcome&) = default;
};
struct GroupCommit {  // tag 11
  Id16 conv{};
  Id16 message_id{};
  Bytes commit;
  friend bool operator==(const GroupCommit&, const GroupCommit&) = default;
};
struct GroupApp {  // tag 12
  Id16 conv{};
  Id16 message_id{};
  std::uint64_t counter = 0;
  std::uint64_t time_ms = 0;
  Bytes message;
  friend bool operator==(const GroupApp&, const GroupApp&) = default;
};
struct GroupGossip {  // tag 13
  Bytes message;
  friend bool operator==(const GroupGossip&, const GroupGossip&) = default;
};
struct DeviceListUpdate {  // tag 14
  Id16 message_id{};
  Bytes device_list;
  bool flag = false;
  friend bool operator==(const DeviceListUpdate&, const DeviceListUpdate&) = default;
};
struct PushToken {  // tag 15
  Bytes token;      // empty: no token
  friend bool operator==(const PushToken&, const PushToken&) = default;
};
struct PrekeyRequest {  // tag 16
  Id16 session_id{};
  friend bool operator==(const PrekeyRequest&, const PrekeyRequest&) = default;
};
struct Prekey {  // tag 17
  Id16 session_id{};
  Key32 key{};
  Bytes pq_key;
  friend bool operator==(const Prekey&, const Prekey&) = default;
};
struct Sealed {  // tag 18
  Bytes ciphertext;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};
struct OnionAd {  // tag 19
  Bytes ad;
  friend bool operator==(const OnionAd&, const OnionAd&) = default;
};
struct OnionCell {  // tag 20
  Bytes cell;
  friend bool operator==(const OnionCell&, const OnionCell&) = default;
};
struct AvailRequest {  // tag 21
  Key32 file_id{};
  friend bool operator==(const AvailRequest&, const AvailRequest&) = default;
};
struct Avail {  // tag 22
  Key32 file_id{};
  bool complete = false;
  Bytes bitfield;
  friend bool operator==(const Avail&, const Avail&) = default;
};
struct LeavesRequest {  // tag 23
  Key32 file_id{};
  friend bool operator==(const LeavesRequest&, const LeavesRequest&) = default;
};
struct Leaves {  // tag 24
  Key32 file_id{};
  std::uint64_t offset = 0;  // below 2^62
  std::vector<Key32> hashes;
  friend bool operator==(const Leaves&, const Leaves&) = default;
};
struct HoldOffer {  // tag 25
  Key32 file_id{};
  std::uint64_t size = 0;
  Key32 root{};
  Key32 recipient{};
  std::uint64_t expiry = 0;
  friend bool operator==(const HoldOffer&, const HoldOffer&) = default;
};
struct HoldRelease {  // tag 26
  Key32 file_id{};
  friend bool operator==(const HoldRelease&, const HoldRelease&) = default;
};
struct InviteStatus {  // tag 27
  std::uint8_t status = 0;
  friend bool operator==(const InviteStatus&, const InviteStatus&) = default;
};
struct OwnSync {  // tag 28
  Id16 receipt_id{};
  std::uint8_t sync_kind = 0;
  Id16 conv{};
  Key32 peer{};
  Id16 message_id{};
  Key32 sender{};
  std::uint64_t counter = 0;
  std::uint64_t time_ms = 0;
  Bytes body;
  friend bool operator==(const OwnSync&, const OwnSync&) = default;
};
struct ContactCheck {  // tag 29
  Id16 check{};
  friend bool operator==(const ContactCheck&, const ContactCheck&) = default;
};
struct Unknown {  // tags 128-255; only the tag survives
  std::uint8_t tag = 128;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace envelope

// One application message. The variant's alternatives are in tag order (index + 1
// is the tag), Unknown last.
struct Envelope {
  using Body =
      std::variant<envelope::Chat, envelope::Delivered, envelope::Read, envelope::ChunkRequest,
                   envelope::Chunk, envelope::FileOffer, envelope::Hello, envelope::GroupInvite,
                   envelope::GroupKeyPackage, envelope::GroupWelcome, envelope::GroupCommit,
                   envelope::GroupApp, envelope::GroupGossip, envelope::DeviceListUpdate,
                   envelope::PushToken, envelope::PrekeyRequest, envelope::Prekey, envelope::Sealed,
                   envelope::OnionAd, envelope::OnionCell, envelope::AvailRequest, envelope::Avail,
                   envelope::LeavesRequest, envelope::Leaves, envelope::HoldOffer,
                   envelope::HoldRelease, envelope::InviteStatus, envelope::OwnSync,
                   envelope::ContactCheck, envelope::Unknown>;

  Body body;

  // The kind tag: 1-29, or the Unknown's own tag.
  [[nodiscard]] std::uint8_t tag() const;
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&body);
  }

  // Never fails. Counted lists whose count is one byte are cut to the decoder's
  // maximum (members 255, proof hashes 64, Hello addresses 8) so the bytes always
  // decode as written; an Unknown is written as version, tag and an empty string.
  [[nodiscard]] static Bytes encode(const Envelope& e);
  // Truncated (input shorter than a kind's fixed part, a list or string running
  // past the end, a missing trailing byte), Malformed (version other than 0x01,
  // tag 0 or 30-127, a one-byte count above its maximum, text that is not UTF-8,
  // a bad address or manifest), Invalid (a string or varint count above its
  // maximum). Tags 128-255 give Unknown whatever follows. Trailing bytes are
  // ignored. Never allocates more than the input holds.
  [[nodiscard]] static wire::Result<Envelope> decode(ByteView bytes);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

namespace envelope {

namespace detail {
template <class T, class... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
  std::size_t i = 0;
  (void)((std::is_same_v<T, Ts> || (++i, false)) || ...);
  return i;
}
}  // namespace detail

// The kind tag of alternative T: its place in Envelope::Body plus one.
template <class T>
inline constexpr std::uint8_t kTagOf =
    static_cast<std::uint8_t>(detail::index_in<T>(static_cast<const Envelope::Body*>(nullptr)) + 1);

// The kind tags by name, for code that reads a tag before (or without) decoding.
namespace kind {
inline constexpr std::uint8_t kChat = kTagOf<Chat>;
inline constexpr std::uint8_t kDelivered = kTagOf<Delivered>;
inline constexpr std::uint8_t kRead = kTagOf<Read>;
inline constexpr std::uint8_t kChunkRequest = kTagOf<ChunkRequest>;
inline constexpr std::uint8_t kChunk = kTagOf<Chunk>;
inline constexpr std::uint8_t kFileOffer = kTagOf<FileOffer>;
inline constexpr std::uint8_t kHello = kTagOf<Hello>;
inline constexpr std::uint8_t kGroupInvite = kTagOf<GroupInvite>;
inline constexpr std::uint8_t kGroupKeyPackage = kTagOf<GroupKeyPackage>;
inline constexpr std::uint8_t kGroupWelcome = kTagOf<GroupWelcome>;
inline constexpr std::uint8_t kGroupCommit = kTagOf<GroupCommit>;
inline constexpr std::uint8_t kGroupApp = kTagOf<GroupApp>;
inline constexpr std::uint8_t kGroupGossip = kTagOf<GroupGossip>;
inline constexpr std::uint8_t kDeviceListUpdate = kTagOf<DeviceListUpdate>;
inline constexpr std::uint8_t kPushToken = kTagOf<PushToken>;
inline constexpr std::uint8_t kPrekeyRequest = kTagOf<PrekeyRequest>;
inline constexpr std::uint8_t kPrekey = kTagOf<Prekey>;
inline constexpr std::uint8_t kSealed = kTagOf<Sealed>;
inline constexpr std::uint8_t kOnionAd = kTagOf<OnionAd>;
inline constexpr std::uint8_t kOnionCell = kTagOf<OnionCell>;
inline constexpr std::uint8_t kAvailRequest = kTagOf<AvailRequest>;
inline constexpr std::uint8_t kAvail = kTagOf<Avail>;
inline constexpr std::uint8_t kLeavesRequest = kTagOf<LeavesRequest>;
inline constexpr std::uint8_t kLeaves = kTagOf<Leaves>;
inline constexpr std::uint8_t kHoldOffer = kTagOf<HoldOffer>;
inline constexpr std::uint8_t kHoldRelease = kTagOf<HoldRelease>;
inline constexpr std::uint8_t kInviteStatus = kTagOf<InviteStatus>;
inline constexpr std::uint8_t kOwnSync = kTagOf<OwnSync>;
inline constexpr std::uint8_t kContactCheck = kTagOf<ContactCheck>;
}  // namespace kind
static_assert(kind::kChat == 1 && kind::kSealed == 18 && kind::kContactCheck == 29);

}  // namespace envelope

}  // namespace wxr
