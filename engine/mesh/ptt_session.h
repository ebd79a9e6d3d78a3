#pragma once
// The joined push-to-talk session: floor, channel, counters and statistics of one
// talk channel of one group. Sans-I/O: the caller owns the loopback socket and the
// tasks, holds the session lock around every call, passes the mesh clock, and
// sends, forwards and emits what the calls give back (events after unlocking,
// except "ptt.tx").
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/secret.h"
#include "mesh/ptt.h"
#include "params/params.h"

namespace wxr::mesh {

struct PttGroup {
  ByteArray<16> conv{};
  Secret<32> secret;
  std::vector<ByteArray<32>> members;
  std::optional<ByteArray<32>> admin;
};

class Ptt {
 public:
  // A minute of audio at 50 frames a second; a remote holder who never lets go
  // must not grow the list without end.
  static constexpr std::size_t kMaxLatencies = 3'000;
  static constexpr std::size_t kMinFrontend = 9;  // 8-byte time, 1-byte payload
  static constexpr std::size_t kMaxFrontend = 1'499;
  static constexpr std::size_t kToFrontendHeader = 20;
  static constexpr std::size_t kMinPacket = 23;
  static constexpr std::uint64_t kTxEvery = 50;

  // Floor free, counters zero, no front-end yet. The channel name is "!" + channel
  // in an emergency.
  Ptt(const PttGroup& group, std::string_view channel, bool emergency, const ByteArray<32>& own_id);

  // What the caller does next: send `packet` on both paths, forward `to_frontend`
  // to the front-end address, emit `tx` (under the lock), then `floor` and `stats`.
  struct Out {
    std::optional<Bytes> packet;
    std::optional<Bytes> to_frontend;
    std::optional<api::Json> tx;
    std::optional<api::Json> floor;
    std::optional<api::Json> stats;
  };

  // 1, +1 for the group's admin, +1 in an emergency channel.
  [[nodiscard]] std::uint8_t own_prio() const;
  [[nodiscard]] bool admin_is_me() const { return admin && *admin == floor.me; }
  // "ptt.stats" from the samples since the last one, resetting them and frames;
  // nothing without samples.
  [[nodiscard]] std::optional<api::Json> stats_event();

  // One datagram from the loopback socket. The first accepted source becomes the
  // front-end; later datagrams from any other source are ignored until a new join,
  // so no other local process can take the group's audio or speak for the user.
  [[nodiscard]] Out on_frontend(ByteView datagram, const SocketAddr& source, std::uint64_t now);
  // One received packet. `peer` is the connection's peer when it came over the
  // internet: the opened sender must then be that peer; mesh packets carry none.
  [[nodiscard]] Out on_packet(ByteView packet, const ByteArray<32>* peer, std::uint64_t now);
  // The floor ticker's step: frees a silent remote holder ("free", then stats) and
  // reports the local turn limit.
  [[nodiscard]] Out tick(std::uint64_t now);
  // "ptt.press": granted gives the claim packet and the "taken" event; busy the
  // holder's id.
  struct Press {
    bool ok = false;
    std::uint8_t prio = 0;
    ByteArray<32> holder{};
    Out out;
  };
  [[nodiscard]] Press press(std::uint64_t now);
  // "ptt.release": the release packet and "free" only while the user holds the floor.
  [[nodiscard]] Out release(std::uint64_t now);
  // "ptt.state" of a joined session.
  [[nodiscard]] api::Json state() const;
  // A group change: new members and admin; a new secret replaces the channel.
  void refresh(const PttGroup& group);

  Floor floor;
  std::string name;
  std::vector<ByteArray<32>> members;
  std::deque<std::uint64_t> latencies;
  std::optional<SocketAddr> frontend;
  Channel channel;
  ByteArray<16> conv{};
  Secret<32> secret;
  std::uint64_t frames = 0;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint32_t seq = 0;
  bool emergency = false;
  std::optional<ByteArray<32>> admin;

 private:
  [[nodiscard]] api::Json event(std::string_view type) const;
  [[nodiscard]] std::optional<api::Json> floor_json(const FloorEvent& e, bool mine) const;
  [[nodiscard]] Bytes seal(PttKind kind, ByteView payload, std::uint64_t time, std::uint8_t prio);
};

}  // namespace wxr::mesh
