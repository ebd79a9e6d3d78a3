#pragma once
// Mesh link frames: a u32 length prefix, a kind byte and a body, all integers
// big-endian; and the splitter that cuts them out of a link's byte stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "mesh/lib.h"

namespace wxr::mesh {

struct Frame {
  static constexpr std::size_t kMaxTags = 256;
  static constexpr std::size_t kMaxHave = 1024;
  static constexpr std::size_t kMaxReceipts = 1024;
  static constexpr std::size_t kMaxDrop = 40'960;
  static constexpr std::uint32_t kMaxLength = 65'536;  // kind byte plus body

  struct ReceiptPair {
    Id16 id{};
    Id16 secret{};
    friend bool operator==(const ReceiptPair&, const ReceiptPair&) = default;
  };
  // Kind 1: the sending router's summary of itself.
  struct Hello {
    ByteArray<8> id{};
    std::vector<Id16> tags;
    std::vector<Id16> have;
    std::vector<ReceiptPair> receipts;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  // Kind 2: one encoded bundle.
  struct Bundle {
    Bytes bytes;
    friend bool operator==(const Bundle&, const Bundle&) = default;
  };
  // Kind 3.
  struct Receipt {
    Id16 id{};
    Id16 secret{};
    friend bool operator==(const Receipt&, const Receipt&) = default;
  };
  // Kind 4: a flooded payload with the hop budget left.
  struct Realtime {
    std::uint8_t hops = 0;
    Bytes payload;
    friend bool operator==(const Realtime&, const Realtime&) = default;
  };
  // Kind 5.
  struct Ping {
    std::uint64_t value = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // Kind 6.
  struct Pong {
    std::uint64_t value = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  // Kind 7: an application payload for the node at the other end.
  struct Drop {
    Bytes payload;
    friend bool operator==(const Drop&, const Drop&) = default;
  };

  using Variant = std::variant<Hello, Bundle, Receipt, Realtime, Ping, Pong, Drop>;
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
  // The wire kind, 1 to 7.
  [[nodiscard]] std::uint8_t kind() const { return static_cast<std::uint8_t>(v.index() + 1); }
  friend bool operator==(const Frame&, const Frame&) = default;

  // The whole frame, length prefix included. A Hello's lists are cut to their caps
  // (256 tags, 1,024 have, 1,024 receipts) and the counts say what was written.
  // Checks nothing else: keeping a Drop within 40,960 bytes is the caller's duty.
  [[nodiscard]] static Bytes encode(const Frame& frame);
  // The encoded length of the frame, prefix included, without building it.
  [[nodiscard]] static std::size_t encoded_size(const Frame& frame);

  // One frame from its kind byte and body (prefix removed); nothing for a kind
  // outside 1..7, a body too short for its kind, a Hello list running past the end
  // or a Drop payload over 40,960 bytes. Hello entries beyond the caps are read and
  // skipped. Bytes after the fields of kinds 1, 3, 5 and 6 are ignored. The frame
  // owns copies of its byte fields.
  [[nodiscard]] static std::optional<Frame> decode(ByteView kind_and_body);
};

// Cuts the frames out of one link's byte stream. Holds at most one incomplete frame
// (under 65,540 bytes) between calls. Not thread-safe; one per link.
class Splitter {
 public:
  // Every frame the chunk completes, in stream order; frames whose body does not
  // decode are skipped. Nothing, and none of the frames cut in this call, when a
  // length prefix is 0 or over 65,536: the stream is corrupt and every later call
  // gives nothing too.
  [[nodiscard]] std::optional<std::vector<Frame>> feed(ByteView chunk);

  // Bytes held back for an incomplete frame.
  [[nodiscard]] std::size_t buffered() const { return buf_.size(); }

 private:
  Bytes buf_;
};

}  // namespace wxr::mesh
