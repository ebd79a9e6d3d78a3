#include "base/wire.h"

#include <cstdio>
#include <cstdlib>

#include "base/stop.h"

namespace wxr {

void stop(std::string_view message) {
  std::fprintf(stderr, "wexmor: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

namespace wire {

Result<std::uint64_t> Reader::varint() {
  if (pos_ >= data_.size()) return std::unexpected(WireError::Truncated);
  const std::uint8_t first = data_[pos_];
  const std::size_t len = std::size_t{1} << (first >> 6);
  if (data_.size() - pos_ < len) return std::unexpected(WireError::Truncated);
  std::uint64_t v = first & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += len;
  return v;
}

Result<ByteView> Reader::vbytes(std::uint64_t max) {
  auto len = varint();
  if (!len) return std::unexpected(len.error());
  if (*len > max) return std::unexpected(WireError::Invalid);
  if (*len > remaining()) return std::unexpected(WireError::Truncated);
  return bytes(static_cast<std::size_t>(*len));
}

Result<ByteView> Reader::bytes(std::size_t n) {
  if (n > remaining()) return std::unexpected(WireError::Truncated);
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

namespace {
template <class T>
Result<T> read_be(Reader& r) {
  auto b = r.bytes(sizeof(T));
  if (!b) return std::unexpected(b.error());
  T v = 0;
  for (std::uint8_t byte : *b) v = static_cast<T>((v << 8) | byte);
  return v;
}
}  // namespace

Result<std::uint8_t> Reader::u8() {
  if (at_end()) return std::unexpected(WireError::Truncated);
  return data_[pos_++];
}
Result<std::uint16_t> Reader::u16() { return read_be<std::uint16_t>(*this); }
Result<std::uint32_t> Reader::u32() { return read_be<std::uint32_t>(*this); }
Result<std::uint64_t> Reader::u64() { return read_be<std::uint64_t>(*this); }

std::size_t varint_len(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

Writer& Writer::varint(std::uint64_t v) {
  if (v > kVarintMax) stop("varint overflow");
  switch (varint_len(v)) {
    case 1:
      return put_u8(static_cast<std::uint8_t>(v));
    case 2:
      return put_u16(static_cast<std::uint16_t>(0x4000 | v));
    case 4:
      return put_u32(static_cast<std::uint32_t>(0x80000000u | v));
    default:
      return put_u64(0xc000000000000000ull | v);
  }
}

Writer& Writer::vbytes(ByteView b) {
  varint(b.size());
  return put(b);
}

Writer& Writer::put(ByteView b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

Writer& Writer::put_u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::put_u16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return put(b);
}

Writer& Writer::put_u32(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  return put(b);
}

Writer& Writer::put_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return put(b);
}

Writer prefix(std::uint8_t kind) {
  Bytes b;
  b.reserve(64);
  b.push_back(kVersion);
  b.push_back(kind);
  return Writer(std::move(b));
}

}  // namespace wire

}  // namespace wxr
