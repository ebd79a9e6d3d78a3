#include "transport/frame.h"

#include <type_traits>

namespace wxr {
namespace {

using wire::Reader;
using wire::Result;
using wire::Writer;

constexpr std::uint64_t kTagPadding = 0;
constexpr std::uint64_t kTagPing = 1;
constexpr std::uint64_t kTagAck = 2;
constexpr std::uint64_t kTagStream = 3;
constexpr std::uint64_t kTagDatagram = 4;
constexpr std::uint64_t kTagPathChallenge = 5;
constexpr std::uint64_t kTagPathResponse = 6;
constexpr std::uint64_t kTagClose = 7;
constexpr std::uint64_t kUnknownBit = 0x80;

void write_stream(Writer& w, std::uint64_t id, std::uint64_t offset, bool fin, ByteView data) {
  w.varint(kTagStream).varint(id).varint(offset).put_u8(fin ? 1 : 0).vbytes(data);
}

void write_datagram(Writer& w, std::uint64_t label, ByteView data) {
  w.varint(kTagDatagram).varint(label).vbytes(data);
}

void write_ack(Writer& w, std::uint64_t delay, std::span<const AckRange> ranges) {
  w.varint(kTagAck).varint(delay).varint(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const AckRange& r = ranges[i];
    if (i == 0) {
      w.varint(r.largest);
    } else {
      w.varint(ranges[i - 1].smallest - r.largest);
    }
    w.varint(r.largest - r.smallest);
  }
}

void encode_into(const Frame& f, Writer& w) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Frame::Padding>) {
          w.buffer().insert(w.buffer().end(), x.count, 0);
        } else if constexpr (std::is_same_v<T, Frame::Ping>) {
          w.varint(kTagPing);
        } else if constexpr (std::is_same_v<T, Frame::Ack>) {
          write_ack(w, x.delay, x.ranges);
        } else if constexpr (std::is_same_v<T, Frame::Stream>) {
          write_stream(w, x.id, x.offset, x.fin, x.data);
        } else if constexpr (std::is_same_v<T, Frame::Datagram>) {
          write_datagram(w, x.label, x.data);
        } else if constexpr (std::is_same_v<T, Frame::PathChallenge>) {
          w.varint(kTagPathChallenge).put(x.data);
        } else if constexpr (std::is_same_v<T, Frame::PathResponse>) {
          w.varint(kTagPathResponse).put(x.data);
        } else if constexpr (std::is_same_v<T, Frame::Close>) {
          w.varint(kTagClose).varint(x.code);
        } else {
          w.varint(x.tag).varint(0);
        }
      },
      f.v);
}

Result<frame::View> parse_ack(Reader& r, frame::AckStore& store) {
  frame::AckView a;
  auto delay = r.varint();
  if (!delay) return std::unexpected(delay.error());
  a.delay = *delay;
  auto count = r.varint();
  if (!count) return std::unexpected(count.error());
  if (*count == 0 || *count > Frame::kMaxAckRanges) return std::unexpected(WireError::Malformed);
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::uint64_t largest = 0;
    if (i == 0) {
      auto l = r.varint();
      if (!l) return std::unexpected(l.error());
      largest = *l;
    } else {
      auto gap = r.varint();
      if (!gap) return std::unexpected(gap.error());
      const std::uint64_t prev_smallest = store[i - 1].smallest;
      if (*gap == 0 || *gap > prev_smallest) return std::unexpected(WireError::Malformed);
      largest = prev_smallest - *gap;
    }
    auto len = r.varint();
    if (!len) return std::unexpected(len.error());
    if (*len > largest) return std::unexpected(WireError::Malformed);
    store[i] = {largest, largest - *len};
  }
  a.ranges = std::span<const AckRange>(store.data(), static_cast<std::size_t>(*count));
  return a;
}

Result<frame::View> parse_stream(Reader& r) {
  auto id = r.varint();
  if (!id) return std::unexpected(id.error());
  auto offset = r.varint();
  if (!offset) return std::unexpected(offset.error());
  auto fin = r.u8();
  if (!fin) return std::unexpected(fin.error());
  if (*fin > 1) return std::unexpected(WireError::Malformed);
  auto data = r.vbytes(Frame::kMaxData);
  if (!data) return std::unexpected(data.error());
  // Cannot trip with 62-bit varints; kept so the invariant offset + len <= 2^64 - 1
  // holds for every parsed frame whatever the codec accepts.
  if (*offset > UINT64_MAX - data->size()) return std::unexpected(WireError::Malformed);
  return frame::StreamView{*id, *offset, *fin == 1, *data};
}

Result<frame::View> parse_datagram(Reader& r) {
  auto label = r.varint();
  if (!label) return std::unexpected(label.error());
  auto data = r.vbytes(Frame::kMaxData);
  if (!data) return std::unexpected(data.error());
  return frame::DatagramView{*label, *data};
}

// Reads one frame after its tag. Padding is handled by the caller.
Result<frame::View> parse_one(std::uint64_t tag, Reader& r, frame::AckStore& store) {
  switch (tag) {
    case kTagPing:
      return Frame::Ping{};
    case kTagAck:
      return parse_ack(r, store);
    case kTagStream:
      return parse_stream(r);
    case kTagDatagram:
      return parse_datagram(r);
    case kTagPathChallenge:
    case kTagPathResponse: {
      auto b = r.array<8>();
      if (!b) return std::unexpected(b.error());
      if (tag == kTagPathChallenge) return Frame::PathChallenge{*b};
      return Frame::PathResponse{*b};
    }
    case kTagClose: {
      auto code = r.varint();
      if (!code) return std::unexpected(code.error());
      return Frame::Close{*code};
    }
    default: {
      if ((tag & kUnknownBit) == 0) return std::unexpected(WireError::Malformed);
      auto body = r.vbytes(Frame::kMaxData);
      if (!body) return std::unexpected(body.error());
      return Frame::Unknown{tag};
    }
  }
}

// An owned frame from a view.
Frame to_frame(const frame::View& v) {
  return std::visit(
      [](const auto& x) -> Frame {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, frame::AckView>) {
          return Frame::Ack{x.delay, std::vector<AckRange>(x.ranges.begin(), x.ranges.end())};
        } else if constexpr (std::is_same_v<T, frame::StreamView>) {
          return Frame::Stream{x.id, x.offset, x.fin, Bytes(x.data.begin(), x.data.end())};
        } else if constexpr (std::is_same_v<T, frame::DatagramView>) {
          return Frame::Datagram{x.label, Bytes(x.data.begin(), x.data.end())};
        } else {
          return x;
        }
      },
      v);
}

}  // namespace

void Frame::encode(const Frame& frame, Bytes& out) {
  Writer w(std::move(out));
  encode_into(frame, w);
  out = std::move(w).finish();
}

void frame::encode_stream(Bytes& out, std::uint64_t id, std::uint64_t offset, bool fin,
                          ByteView data) {
  Writer w(std::move(out));
  write_stream(w, id, offset, fin, data);
  out = std::move(w).finish();
}

void frame::encode_datagram(Bytes& out, std::uint64_t label, ByteView data) {
  Writer w(std::move(out));
  write_datagram(w, label, data);
  out = std::move(w).finish();
}

void frame::encode_ack(Bytes& out, std::uint64_t delay, std::span<const AckRange> ranges) {
  Writer w(std::move(out));
  write_ack(w, delay, ranges);
  out = std::move(w).finish();
}

wire::Result<frame::View> frame::read(wire::Reader& r, AckStore& ranges) {
  auto tag = r.varint();
  if (!tag) return std::unexpected(tag.error());
  if (*tag == kTagPadding) {
    const std::uint64_t count = 1 + r.remaining();
    (void)r.bytes(r.remaining());
    return Frame::Padding{count};
  }
  return parse_one(*tag, r, ranges);
}

wire::Result<std::vector<Frame>> Frame::parse_all(ByteView payload) {
  std::vector<Frame> frames;
  auto ok = frame::for_each(payload, [&](const frame::View& v) { frames.push_back(to_frame(v)); });
  if (!ok) return std::unexpected(ok.error());
  return frames;
}

}  // namespace wxr
