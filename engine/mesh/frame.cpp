#include "mesh/frame.h"

#include <algorithm>
#include <type_traits>

#include "base/wire.h"

namespace wxr::mesh {

namespace {

constexpr std::size_t kPrefix = 4;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

template <class T>
void put_list(wire::Writer& w, const std::vector<T>& list, std::size_t cap) {
  const std::size_t n = std::min(list.size(), cap);
  w.put_u16(static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, Frame::ReceiptPair>) {
      w.put(list[i].id).put(list[i].secret);
    } else {
      w.put(list[i]);
    }
  }
}

std::size_t body_size(const Frame& f) {
  return std::visit(Overload{[](const Frame::Hello& h) {
                               return 8 + 6 + 16 * std::min(h.tags.size(), Frame::kMaxTags) +
                                      16 * std::min(h.have.size(), Frame::kMaxHave) +
                                      32 * std::min(h.receipts.size(), Frame::kMaxReceipts);
                             },
                             [](const Frame::Bundle& b) { return b.bytes.size(); },
                             [](const Frame::Receipt&) { return std::size_t{32}; },
                             [](const Frame::Realtime& r) { return 1 + r.payload.size(); },
                             [](const Frame::Ping&) { return std::size_t{8}; },
                             [](const Frame::Pong&) { return std::size_t{8}; },
                             [](const Frame::Drop& d) { return d.payload.size(); }},
                    f.v);
}

// Reads a u16 count then that many entries of `width` bytes, keeping the first
// `cap`; nothing when the input ends first.
template <class Keep>
bool read_list(wire::Reader& r, std::size_t width, std::size_t cap, Keep&& keep) {
  auto count = r.u16();
  if (!count) return false;
  auto all = r.bytes(std::size_t{*count} * width);
  if (!all) return false;
  const std::size_t n = std::min<std::size_t>(*count, cap);
  for (std::size_t i = 0; i < n; ++i) keep(all->subspan(i * width, width));
  return true;
}

std::optional<Frame> decode_hello(ByteView body) {
  if (body.size() < 10) return std::nullopt;
  wire::Reader r(body);
  Frame::Hello h;
  h.id = *r.array<8>();
  auto id16 = [](ByteView b) {
    Id16 v;
    std::copy(b.begin(), b.end(), v.begin());
    return v;
  };
  if (!read_list(r, 16, Frame::kMaxTags, [&](ByteView e) { h.tags.push_back(id16(e)); }) ||
      !read_list(r, 16, Frame::kMaxHave, [&](ByteView e) { h.have.push_back(id16(e)); }) ||
      !read_list(r, 32, Frame::kMaxReceipts, [&](ByteView e) {
        h.receipts.push_back({id16(e.first(16)), id16(e.subspan(16))});
      })) {
    return std::nullopt;
  }
  return Frame(std::move(h));
}

std::uint64_t read_u64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

std::size_t Frame::encoded_size(const Frame& frame) { return kPrefix + 1 + body_size(frame); }

Bytes Frame::encode(const Frame& frame) {
  const std::size_t total = encoded_size(frame);
  Bytes init;
  init.reserve(total);
  wire::Writer w(std::move(init));
  w.put_u32(static_cast<std::uint32_t>(total - kPrefix)).put_u8(frame.kind());
  std::visit(Overload{[&](const Hello& h) {
                        w.put(h.id);
                        put_list(w, h.tags, kMaxTags);
                        put_list(w, h.have, kMaxHave);
                        put_list(w, h.receipts, kMaxReceipts);
                      },
                      [&](const Bundle& b) { w.put(b.bytes); },
                      [&](const Receipt& r) { w.put(r.id).put(r.secret); },
                      [&](const Realtime& r) { w.put_u8(r.hops).put(r.payload); },
                      [&](const Ping& p) { w.put_u64(p.value); },
                      [&](const Pong& p) { w.put_u64(p.value); },
                      [&](const Drop& d) { w.put(d.payload); }},
             frame.v);
  return std::move(w).finish();
}

std::optional<Frame> Frame::decode(ByteView in) {
  if (in.empty()) return std::nullopt;
  const ByteView body = in.subspan(1);
  auto id16 = [](ByteView b) {
    Id16 v;
    std::copy(b.begin(), b.begin() + 16, v.begin());
    return v;
  };
  switch (in[0]) {
    case 1:
      return decode_hello(body);
    case 2:
      return Frame(Bundle{Bytes(body.begin(), body.end())});
    case 3:
      if (body.size() < 32) return std::nullopt;
      return Frame(Receipt{id16(body), id16(body.subspan(16))});
    case 4:
      if (body.empty()) return std::nullopt;
      return Frame(Realtime{body[0], Bytes(body.begin() + 1, body.end())});
    case 5:
      if (body.size() < 8) return std::nullopt;
      return Frame(Ping{read_u64(body)});
    case 6:
      if (body.size() < 8) return std::nullopt;
      return Frame(Pong{read_u64(body)});
    case 7:
      if (body.size() > kMaxDrop) return std::nullopt;
      return Frame(Drop{Bytes(body.begin(), body.end())});
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<Frame>> Splitter::feed(ByteView chunk) {
  std::vector<Frame> out;
  auto cut = [&out](ByteView frame) {
    if (auto f = Frame::decode(frame)) out.push_back(std::move(*f));
  };
  auto bad = [](std::uint32_t len) { return len == 0 || len > Frame::kMaxLength; };
  // Finish the frame held back from earlier chunks, copying only its missing bytes.
  if (!buf_.empty()) {
    const std::size_t head = std::min(chunk.size(), kPrefix - std::min(kPrefix, buf_.size()));
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(head));
    chunk = chunk.subspan(head);
    if (buf_.size() < kPrefix) return out;
    const std::uint32_t len = read_u32(buf_.data());
    if (bad(len)) return std::nullopt;
    const std::size_t need = std::min(chunk.size(), kPrefix + len - buf_.size());
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(need));
    chunk = chunk.subspan(need);
    if (buf_.size() < kPrefix + len) return out;
    cut(ByteView(buf_).subspan(kPrefix));
    buf_.clear();
  }
  // Then cut straight from the chunk, keeping only an incomplete tail.
  while (chunk.size() >= kPrefix) {
    const std::uint32_t len = read_u32(chunk.data());
    if (bad(len)) {
      buf_.assign(chunk.begin(), chunk.end());
      return std::nullopt;
    }
    if (chunk.size() < kPrefix + len) break;
    cut(chunk.subspan(kPrefix, len));
    chunk = chunk.subspan(kPrefix + len);
  }
  buf_.assign(chunk.begin(), chunk.end());
  return out;
}

}  // namespace wxr::mesh
