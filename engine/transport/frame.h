#pragma once
// Connection frames: the payload of every session packet is a run of frames with
// nothing between them. All integers are QUIC varints.
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/wire.h"

namespace wxr {

// One acknowledged range of packet numbers, largest >= smallest.
struct AckRange {
  std::uint64_t largest = 0;
  std::uint64_t smallest = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

struct Frame {
  inline static constexpr std::size_t kMaxData = 1400;  // stream, datagram and unknown bodies
  inline static constexpr std::uint64_t kMaxAckRanges = 64;

  // Tag 0: the tag byte and everything after it in the payload.
  struct Padding {
    std::uint64_t count = 0;
    friend bool operator==(const Padding&, const Padding&) = default;
  };
  // Tag 1.
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // Tag 2. Ranges strictly descending and disjoint; the first holds the largest number.
  struct Ack {
    std::uint64_t delay = 0;
    std::vector<AckRange> ranges;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  // Tag 3. fin marks the last byte of data as the stream's final byte.
  struct Stream {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    bool fin = false;
    Bytes data;
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  // Tag 4. The label is the owner's and is handed back unchanged.
  struct Datagram {
    std::uint64_t label = 0;
    Bytes data;
    friend bool operator==(const Datagram&, const Datagram&) = default;
  };
  // Tag 5.
  struct PathChallenge {
    ByteArray<8> data{};
    friend bool operator==(const PathChallenge&, const PathChallenge&) = default;
  };
  // Tag 6: repeats a challenge's bytes.
  struct PathResponse {
    ByteArray<8> data{};
    friend bool operator==(const PathResponse&, const PathResponse&) = default;
  };
  // Tag 7.
  struct Close {
    std::uint64_t code = 0;
    friend bool operator==(const Close&, const Close&) = default;
  };
  // A tag of 8 or more with bit 0x80 set; its body was skipped.
  struct Unknown {
    std::uint64_t tag = 0;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Variant = std::variant<Padding, Ping, Ack, Stream, Datagram, PathChallenge, PathResponse,
                               Close, Unknown>;
  Variant v;

  template <class T>
  Frame(T value) : v(std::move(value)) {}  // NOLINT: implicit by design

  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  [[nodiscard]] const T& as() const {
    return std::get<T>(v);
  }
  friend bool operator==(const Frame&, const Frame&) = default;

  // Appends the frame's binary form to out. Checks nothing: the caller keeps within
  // the limits (ranges 1..64, data at most 1,400, values below 2^62). Padding(n) is
  // n zero bytes; Unknown writes its tag and an empty body.
  static void encode(const Frame& frame, Bytes& out);

  // The whole payload as frames in order; empty input gives an empty list. The first
  // failure rejects the payload: Truncated when it ends inside a frame, Malformed for
  // a bad range count or range, a fin byte other than 0/1, an overflowing stream end
  // or an unknown tag without bit 0x80, Invalid for a body longer than 1,400 bytes.
  [[nodiscard]] static wire::Result<std::vector<Frame>> parse_all(ByteView payload);
};

namespace frame {
// Appends a Stream, Datagram or Ack frame straight from borrowed values (the same
// form as Frame::encode), so the connection need not build a Frame first.
void encode_stream(Bytes& out, std::uint64_t id, std::uint64_t offset, bool fin, ByteView data);
void encode_datagram(Bytes& out, std::uint64_t label, ByteView data);
void encode_ack(Bytes& out, std::uint64_t delay, std::span<const AckRange> ranges);

// The frames as borrowed views, for a reader that keeps nothing of them: data points
// into the payload, Ack ranges into storage that lives until the next frame is read.
struct StreamView {
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  bool fin = false;
  ByteView data;
};
struct DatagramView {
  std::uint64_t label = 0;
  ByteView data;
};
struct AckView {
  std::uint64_t delay = 0;
  std::span<const AckRange> ranges;
};
using View = std::variant<Frame::Padding, Frame::Ping, AckView, StreamView, DatagramView,
                          Frame::PathChallenge, Frame::PathResponse, Frame::Close, Frame::Unknown>;
using AckStore = std::array<AckRange, Frame::kMaxAckRanges>;

// Reads the frame at r (which is not at its end), with the checks of parse_all.
// Padding takes the rest of the input.
[[nodiscard]] wire::Result<View> read(wire::Reader& r, AckStore& ranges);

// Calls visit(const View&) on each frame of payload in order and stops at the first
// failure, which it returns (the frames before it were visited). No allocation.
template <class Visit>
[[nodiscard]] wire::Result<void> for_each(ByteView payload, Visit&& visit) {
  AckStore ranges;
  wire::Reader r(payload);
  while (!r.at_end()) {
    auto v = read(r, ranges);
    if (!v) return std::unexpected(v.error());
    visit(static_cast<const View&>(*v));
  }
  return {};
}
}  // namespace frame

}  // namespace wxr
