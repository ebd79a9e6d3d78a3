#pragma once
// Binary wire codec: QUIC-form varints, big-endian fixed-width integers,
// length-prefixed byte strings, the datagram prefix and hexadecimal text.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"

namespace wxr {

// Decoding failure of the wire codec. Values are the wire-visible codes; 2 is unused.
enum class WireError : std::uint8_t { Truncated = 0, Malformed = 1, Invalid = 3 };

namespace wire {

template <class T>
using Result = std::expected<T, WireError>;

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;
inline constexpr std::uint8_t kVersion = 0x01;

// A cursor over borrowed bytes. Views it returns point into the input and live as
// long as it. After a failed read the position is unspecified: abandon the reader.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  // Any of the four varint lengths is accepted for any value.
  [[nodiscard]] Result<std::uint64_t> varint();
  // A varint length L then L bytes. L > max is Invalid even when the bytes are
  // present; a shortage is Truncated. Never allocates.
  [[nodiscard]] Result<ByteView> vbytes(std::uint64_t max);
  [[nodiscard]] Result<std::uint8_t> u8();
  [[nodiscard]] Result<std::uint16_t> u16();
  [[nodiscard]] Result<std::uint32_t> u32();
  [[nodiscard]] Result<std::uint64_t> u64();
  [[nodiscard]] Result<ByteView> bytes(std::size_t n);
  template <std::size_t N>
  [[nodiscard]] Result<ByteArray<N>> array() {
    auto v = bytes(N);
    if (!v) return std::unexpected(v.error());
    ByteArray<N> out;
    std::copy(v->begin(), v->end(), out.begin());
    return out;
  }

  [[nodiscard]] bool at_end() const { return pos_ == data_.size(); }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  // The unread bytes, without advancing.
  [[nodiscard]] ByteView rest() const { return data_.subspan(pos_); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// An append-only byte buffer. Appends cannot fail; a varint of 2^62 or more is a
// programming error and stops the program with "varint overflow".
class Writer {
 public:
  Writer() = default;
  explicit Writer(Bytes initial) : buf_(std::move(initial)) {}

  Writer& varint(std::uint64_t v);
  Writer& vbytes(ByteView b);
  Writer& put(ByteView b);
  Writer& put_u8(std::uint8_t v);
  Writer& put_u16(std::uint16_t v);
  Writer& put_u32(std::uint32_t v);
  Writer& put_u64(std::uint64_t v);

  [[nodiscard]] std::size_t size() const { return buf_.size(); }
  [[nodiscard]] const Bytes& bytes() const { return buf_; }
  Bytes& buffer() { return buf_; }
  [[nodiscard]] Bytes finish() && { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Number of bytes Writer::varint uses for v (v must be below 2^62).
[[nodiscard]] std::size_t varint_len(std::uint64_t v);

// A buffer holding exactly the datagram prefix: version 0x01, then kind.
[[nodiscard]] Writer prefix(std::uint8_t kind);

// Counted-list decoding: count has been read by the caller in its format's width.
// A count above max fails with over_max before any element is read; the first
// element that fails ends the decode with its error. Reserves no more than the
// input could hold, whatever the count says.
template <class T, class ReadOne>
[[nodiscard]] Result<std::vector<T>> read_list(Reader& r, std::uint64_t count, std::uint64_t max,
                                               ReadOne&& read_one,
                                               WireError over_max = WireError::Invalid) {
  if (count > max) return std::unexpected(over_max);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, r.remaining())));
  for (std::uint64_t i = 0; i < count; ++i) {
    Result<T> e = read_one(r);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace wire

}  // namespace wxr
