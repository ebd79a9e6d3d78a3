#include "messaging/envelope.h"

#include <algorithm>
#include <array>

#include "store/store.h"

namespace wxr {
namespace {

using namespace envelope;
using wire::Reader;
using wire::Result;
using wire::Writer;

constexpr std::uint8_t kLastTag = kind::kContactCheck;
constexpr std::uint8_t kFirstUnknown = 128;

// Bytes each kind needs before its first variable field, version and tag included.
constexpr std::array<std::uint8_t, kLastTag + 1> kFixedLen = {
    0, 51, 18, 18, 34, 34, 34, 2,  18, 18, 34,  34, 50, 2,   18,
    2, 18, 50, 2,  2,  2,  34, 35, 34, 34, 114, 34, 3,  131, 18};

// Fixed fields are read only after the whole fixed part was found present.
template <std::size_t N>
ByteArray<N> take(Reader& r) {
  return *r.array<N>();
}
std::uint64_t take_u64(Reader& r) { return *r.u64(); }
std::uint8_t take_u8(Reader& r) { return *r.u8(); }

Result<Bytes> read_bytes(Reader& r, std::size_t max) {
  auto v = r.vbytes(max);
  if (!v) return std::unexpected(v.error());
  return Bytes(v->begin(), v->end());
}

Result<std::string> read_text(Reader& r, std::size_t max) {
  auto v = r.vbytes(max);
  if (!v) return std::unexpected(v.error());
  if (!store::is_utf8(*v)) return std::unexpected(WireError::Malformed);
  return std::string(v->begin(), v->end());
}

// count × 32 bytes; the whole list must be present before anything is allocated.
Result<std::vector<Key32>> read_keys(Reader& r, std::uint64_t count) {
  if (count > r.remaining() / 32) return std::unexpected(WireError::Truncated);
  std::vector<Key32> out(static_cast<std::size_t>(count));
  for (Key32& k : out) k = take<32>(r);
  return out;
}

// A one-byte or varint count checked against its maximum before the list is read.
Result<std::uint64_t> read_count(Reader& r, bool one_byte, std::uint64_t max, WireError over) {
  Result<std::uint64_t> n = one_byte ? Result<std::uint64_t>(r.u8()) : r.varint();
  if (n && *n > max) return std::unexpected(over);
  return n;
}

Result<std::uint8_t> read_trailing_u8(Reader& r) { return r.u8(); }

void put_text(Writer& w, std::string_view s) { w.vbytes(as_bytes(s)); }

void put_keys(Writer& w, const std::vector<Key32>& keys, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) w.put(keys[i]);
}

// ---- encoding, one function per kind ----

void write(Writer& w, const Chat& e) {
  const std::size_t n = std::min(e.members.size(), kMaxMembers);
  w.put(e.conv).put(e.message_id).put_u64(e.counter).put_u64(e.time_ms);
  w.put_u8(static_cast<std::uint8_t>(n));
  put_keys(w, e.members, n);
  w.vbytes(e.body);
}
void write(Writer& w, const Delivered& e) { w.put(e.message_id); }
void write(Writer& w, const Read& e) { w.put(e.message_id); }
void write(Writer& w, const ChunkRequest& e) {
  w.put(e.file_id).varint(e.indexes.size());
  for (std::uint64_t i : e.indexes) w.varint(i);
}
void write(Writer& w, const Chunk& e) {
  const std::size_t n = std::min(e.proof.size(), kMaxProof);
  w.put(e.file_id).varint(e.index).put_u8(static_cast<std::uint8_t>(n));
  put_keys(w, e.proof, n);
  w.vbytes(e.data);
}
void write(Writer& w, const FileOffer& e) {
  w.put(e.conv).put(e.message_id);
  e.manifest.encode(w);
  put_text(w, e.name);
}
void write(Writer& w, const Hello& e) {
  put_text(w, e.name);
  w.put_u8(e.relay ? 1 : 0);
  if (e.relay) addr::write_addr(w, *e.relay);
  w.vbytes(e.device_list);
  const std::size_t n = std::min(e.addrs.size(), kMaxHelloAddrs);
  w.put_u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) addr::write_addr(w, e.addrs[i]);
}
void write(Writer& w, const GroupInvite& e) {
  w.put(e.conv);
  put_text(w, e.name);
}
void write(Writer& w, const GroupKeyPackage& e) { w.put(e.conv).vbytes(e.key_package); }
void write(Writer& w, const GroupWelcome& e) {
  w.put(e.conv).put(e.message_id);
  put_text(w, e.name);
  w.vbytes(e.welcome);
}
void write(Writer& w, const GroupCommit& e) { w.put(e.conv).put(e.message_id).vbytes(e.commit); }
void write(Writer& w, const GroupApp& e) {
  w.put(e.conv).put(e.message_id).put_u64(e.counter).put_u64(e.time_ms).vbytes(e.message);
}
void write(Writer& w, const GroupGossip& e) { w.vbytes(e.message); }
void write(Writer& w, const DeviceListUpdate& e) {
  w.put(e.message_id).vbytes(e.device_list).put_u8(e.flag ? 1 : 0);
}
void write(Writer& w, const PushToken& e) { w.vbytes(e.token); }
void write(Writer& w, const PrekeyRequest& e) { w.put(e.session_id); }
void write(Writer& w, const Prekey& e) { w.put(e.session_id).put(e.key).vbytes(e.pq_key); }
void write(Writer& w, const Sealed& e) { w.vbytes(e.ciphertext); }
void write(Writer& w, const OnionAd& e) { w.vbytes(e.ad); }
void write(Writer& w, const OnionCell& e) { w.vbytes(e.cell); }
void write(Writer& w, const AvailRequest& e) { w.put(e.file_id); }
void write(Writer& w, const Avail& e) {
  w.put(e.file_id).put_u8(e.complete ? 1 : 0).vbytes(e.bitfield);
}
void write(Writer& w, const LeavesRequest& e) { w.put(e.file_id); }
void write(Writer& w, const Leaves& e) {
  w.put(e.file_id).varint(e.offset).varint(e.hashes.size());
  put_keys(w, e.hashes, e.hashes.size());
}
void write(Writer& w, const HoldOffer& e) {
  w.put(e.file_id).put_u64(e.size).put(e.root).put(e.recipient).put_u64(e.expiry);
}
void write(Writer& w, const HoldRelease& e) { w.put(e.file_id); }
void write(Writer& w, const InviteStatus& e) { w.put_u8(e.status); }
void write(Writer& w, const OwnSync& e) {
  w.put(e.receipt_id).put_u8(e.sync_kind).put(e.conv).put(e.peer).put(e.message_id);
  w.put(e.sender).put_u64(e.counter).put_u64(e.time_ms).vbytes(e.body);
}
void write(Writer& w, const ContactCheck& e) { w.put(e.check); }
void write(Writer& w, const Unknown&) { w.put_u8(0x00); }

// ---- decoding, one function per kind; the fixed part is known to be present ----

template <class T>
Result<Envelope> wrap(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return Envelope{std::move(*r)};
}

Result<Chat> read_chat(Reader& r) {
  Chat e;
  e.conv = take<16>(r);
  e.message_id = take<16>(r);
  e.counter = take_u64(r);
  e.time_ms = take_u64(r);
  auto members = read_keys(r, take_u8(r));
  if (!members) return std::unexpected(members.error());
  e.members = std::move(*members);
  auto body = read_bytes(r, kMaxBody);
  if (!body) return std::unexpected(body.error());
  e.body = std::move(*body);
  return e;
}

Result<ChunkRequest> read_chunk_request(Reader& r) {
  ChunkRequest e;
  e.file_id = take<32>(r);
  auto n = read_count(r, false, kMaxChunkIndexes, WireError::Invalid);
  if (!n) return std::unexpected(n.error());
  auto idx = wire::read_list<std::uint64_t>(r, *n, kMaxChunkIndexes,
                                            [](Reader& rr) { return rr.varint(); });
  if (!idx) return std::unexpected(idx.error());
  e.indexes = std::move(*idx);
  return e;
}

Result<Chunk> read_chunk(Reader& r) {
  Chunk e;
  e.file_id = take<32>(r);
  auto index = r.varint();
  if (!index) return std::unexpected(index.error());
  e.index = *index;
  auto n = read_count(r, true, kMaxProof, WireError::Malformed);
  if (!n) return std::unexpected(n.error());
  auto proof = read_keys(r, *n);
  if (!proof) return std::unexpected(proof.error());
  e.proof = std::move(*proof);
  auto data = read_bytes(r, kMaxChunkData);
  if (!data) return std::unexpected(data.error());
  e.data = std::move(*data);
  return e;
}

Result<FileOffer> read_file_offer(Reader& r) {
  FileOffer e;
  e.conv = take<16>(r);
  e.message_id = take<16>(r);
  auto m = files::Manifest::decode(r);
  if (!m) return std::unexpected(m.error());
  e.manifest = std::move(*m);
  auto name = read_text(r, kMaxFileName);
  if (!name) return std::unexpected(name.error());
  e.name = std::move(*name);
  return e;
}

Result<Hello> read_hello(Reader& r) {
  Hello e;
  auto name = read_text(r, kMaxName);
  if (!name) return std::unexpected(name.error());
  e.name = std::move(*name);
  auto flag = read_trailing_u8(r);
  if (!flag) return std::unexpected(flag.error());
  if (*flag == 1) {
    auto relay = addr::read_addr(r);
    if (!relay) return std::unexpected(relay.error());
    e.relay = *relay;
  }
  auto list = read_bytes(r, kMaxDeviceList);
  if (!list) return std::unexpected(list.error());
  e.device_list = std::move(*list);
  auto n = read_count(r, true, kMaxHelloAddrs, WireError::Malformed);
  if (!n) return std::unexpected(n.error());
  auto addrs = wire::read_list<SocketAddr>(r, *n, kMaxHelloAddrs, addr::read_addr);
  if (!addrs) return std::unexpected(addrs.error());
  e.addrs = std::move(*addrs);
  return e;
}

// The kinds made of fixed ids followed by at most one text and one byte string.
template <class T, class Fill>
Result<T> read_simple(Reader& r, Fill&& fill) {
  T e;
  if (auto st = fill(r, e); !st) return std::unexpected(st.error());
  return e;
}

using Status = std::expected<void, WireError>;

Status into(Result<Bytes> v, Bytes& out) {
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}
Status into(Result<std::string> v, std::string& out) {
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

Result<Leaves> read_leaves(Reader& r) {
  Leaves e;
  e.file_id = take<32>(r);
  auto offset = r.varint();
  if (!offset) return std::unexpected(offset.error());
  e.offset = *offset;
  auto n = read_count(r, false, kMaxLeaves, WireError::Invalid);
  if (!n) return std::unexpected(n.error());
  auto hashes = read_keys(r, *n);
  if (!hashes) return std::unexpected(hashes.error());
  e.hashes = std::move(*hashes);
  return e;
}

Result<OwnSync> read_own_sync(Reader& r) {
  OwnSync e;
  e.receipt_id = take<16>(r);
  e.sync_kind = take_u8(r);
  e.conv = take<16>(r);
  e.peer = take<32>(r);
  e.message_id = take<16>(r);
  e.sender = take<32>(r);
  e.counter = take_u64(r);
  e.time_ms = take_u64(r);
  if (auto st = into(read_bytes(r, kMaxBody), e.body); !st) return std::unexpected(st.error());
  return e;
}

Result<Envelope> read_kind(std::uint8_t tag, Reader& r) {
  switch (tag) {
    case kind::kChat:
      return wrap(read_chat(r));
    case kind::kDelivered:
      return Envelope{Delivered{take<16>(r)}};
    case kind::kRead:
      return Envelope{Read{take<16>(r)}};
    case kind::kChunkRequest:
      return wrap(read_chunk_request(r));
    case kind::kChunk:
      return wrap(read_chunk(r));
    case kind::kFileOffer:
      return wrap(read_file_offer(r));
    case kind::kHello:
      return wrap(read_hello(r));
    case kind::kGroupInvite:
      return wrap(read_simple<GroupInvite>(r, [](Reader& rr, GroupInvite& e) {
        e.conv = take<16>(rr);
        return into(read_text(rr, kMaxName), e.name);
      }));
    case kind::kGroupKeyPackage:
      return wrap(read_simple<GroupKeyPackage>(r, [](Reader& rr, GroupKeyPackage& e) {
        e.conv = take<16>(rr);
        return into(read_bytes(rr, kMaxKeyPackage), e.key_package);
      }));
    case kind::kGroupWelcome:
      return wrap(read_simple<GroupWelcome>(r, [](Reader& rr, GroupWelcome& e) -> Status {
        e.conv = take<16>(rr);
        e.message_id = take<16>(rr);
        if (auto st = into(read_text(rr, kMaxName), e.name); !st) return st;
        return into(read_bytes(rr, kMaxGroupBlob), e.welcome);
      }));
    case kind::kGroupCommit:
      return wrap(read_simple<GroupCommit>(r, [](Reader& rr, GroupCommit& e) {
        e.conv = take<16>(rr);
        e.message_id = take<16>(rr);
        return into(read_bytes(rr, kMaxGroupBlob), e.commit);
      }));
    case kind::kGroupApp:
      return wrap(read_simple<GroupApp>(r, [](Reader& rr, GroupApp& e) {
        e.conv = take<16>(rr);
        e.message_id = take<16>(rr);
        e.counter = take_u64(rr);
        e.time_ms = take_u64(rr);
        return into(read_bytes(rr, kMaxGroupApp), e.message);
      }));
    case kind::kGroupGossip:
      return wrap(read_simple<GroupGossip>(r, [](Reader& rr, GroupGossip& e) {
        return into(read_bytes(rr, kMaxGroupBlob), e.message);
      }));
    case kind::kDeviceListUpdate:
      return wrap(read_simple<DeviceListUpdate>(r, [](Reader& rr, DeviceListUpdate& e) -> Status {
        e.message_id = take<16>(rr);
        if (auto st = into(read_bytes(rr, kMaxDeviceList), e.device_list); !st) return st;
        auto flag = read_trailing_u8(rr);
        if (!flag) return std::unexpected(flag.error());
        e.flag = *flag == 1;
        return {};
      }));
    case kind::kPushToken:
      return wrap(read_simple<PushToken>(r, [](Reader& rr, PushToken& e) {
        return into(read_bytes(rr, kMaxPushToken), e.token);
      }));
    case kind::kPrekeyRequest:
      return Envelope{PrekeyRequest{take<16>(r)}};
    case kind::kPrekey:
      return wrap(read_simple<Prekey>(r, [](Reader& rr, Prekey& e) {
        e.session_id = take<16>(rr);
        e.key = take<32>(rr);
        return into(read_bytes(rr, kMaxPqKey), e.pq_key);
      }));
    case kind::kSealed:
      return wrap(read_simple<Sealed>(r, [](Reader& rr, Sealed& e) {
        return into(read_bytes(rr, kMaxGroupBlob), e.ciphertext);
      }));
    case kind::kOnionAd:
      return wrap(read_simple<OnionAd>(
          r, [](Reader& rr, OnionAd& e) { return into(read_bytes(rr, kMaxOnionAd), e.ad); }));
    case kind::kOnionCell:
      return wrap(read_simple<OnionCell>(
          r, [](Reader& rr, OnionCell& e) { return into(read_bytes(rr, kMaxOnionCell), e.cell); }));
    case kind::kAvailRequest:
      return Envelope{AvailRequest{take<32>(r)}};
    case kind::kAvail:
      return wrap(read_simple<Avail>(r, [](Reader& rr, Avail& e) {
        e.file_id = take<32>(rr);
        e.complete = take_u8(rr) == 1;
        return into(read_bytes(rr, kMaxBitfield), e.bitfield);
      }));
    case kind::kLeavesRequest:
      return Envelope{LeavesRequest{take<32>(r)}};
    case kind::kLeaves:
      return wrap(read_leaves(r));
    case kind::kHoldOffer: {
      HoldOffer e;
      e.file_id = take<32>(r);
      e.size = take_u64(r);
      e.root = take<32>(r);
      e.recipient = take<32>(r);
      e.expiry = take_u64(r);
      return Envelope{e};
    }
    case kind::kHoldRelease:
      return Envelope{HoldRelease{take<32>(r)}};
    case kind::kInviteStatus:
      return Envelope{InviteStatus{take_u8(r)}};
    case kind::kOwnSync:
      return wrap(read_own_sync(r));
    case kind::kContactCheck:
      return Envelope{ContactCheck{take<16>(r)}};
    default:
      return std::unexpected(WireError::Malformed);
  }
}

}  // namespace

std::uint8_t Envelope::tag() const {
  // An Unknown always keeps a tag of the unknown range, so its bytes decode as one.
  if (const auto* u = std::get_if<Unknown>(&body)) return std::max(u->tag, kFirstUnknown);
  return static_cast<std::uint8_t>(body.index() + 1);
}

Bytes Envelope::encode(const Envelope& e) {
  Writer w;
  w.put_u8(kVersion).put_u8(e.tag());
  std::visit([&w](const auto& kind) { write(w, kind); }, e.body);
  return std::move(w).finish();
}

Result<Envelope> Envelope::decode(ByteView bytes) {
  if (bytes.size() < 2) return std::unexpected(WireError::Truncated);
  if (bytes[0] != kVersion) return std::unexpected(WireError::Malformed);
  const std::uint8_t tag = bytes[1];
  if (tag >= kFirstUnknown) return Envelope{Unknown{tag}};
  if (tag == 0 || tag > kLastTag) return std::unexpected(WireError::Malformed);
  if (bytes.size() < kFixedLen[tag]) return std::unexpected(WireError::Truncated);
  Reader r(bytes.subspan(2));
  return read_kind(tag, r);
}

}  // namespace wxr
