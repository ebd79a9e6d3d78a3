// The meeting transport: the calls subsystem's signalling and media bytes put on
// the right stream or datagram channel of a contact's connection, as given.
#include "client/client.h"
#include "messaging/framing.h"

namespace wxr {

namespace {

constexpr std::uint64_t kStreamMeet = 6;
constexpr std::uint64_t kChannelMeet = 9;
constexpr std::uint64_t kChannelMeetMedia = 10;
constexpr std::uint64_t kChannelMedia = 7;

// One connection datagram on channel; false without a connection or when too long.
bool send_datagram_on(Client& client, const client::Id32& peer, std::uint64_t channel,
                      ByteView datagram) {
  ConnEntry* e = client.conn_for(peer);
  if (!e || datagram.size() > conn::kMaxDatagram) return false;
  e->conn.send_datagram(channel, datagram);
  return true;
}

}  // namespace

bool Client::meet_send(const client::Id32& peer, ByteView message, bool reliable) {
  ConnEntry* e = conn_for(peer);
  if (!e) return false;
  Conn& c = e->conn;
  if (!reliable && message.size() <= conn::kMaxDatagram) {
    c.send_datagram(kChannelMeet, message);
    return true;
  }
  // A long lossy message may be lost: drop it rather than queue past the limit.
  if (!reliable && c.unacked(kStreamMeet) >= c.settings().max_unacked) return true;
  // The peer would close the connection over a frame longer than it accepts.
  const wire::Result<Bytes> framed = Framer::frame(message);
  if (!framed) return false;
  c.stream_send(kStreamMeet, *framed);
  return true;
}

bool Client::meet_media_send(const client::Id32& peer, ByteView packet) {
  return send_datagram_on(*this, peer, kChannelMeetMedia, packet);
}

bool Client::media_send(const client::Id32& peer, ByteView datagram) {
  return send_datagram_on(*this, peer, kChannelMedia, datagram);
}

std::optional<std::uint64_t> Client::meet_unacked(const client::Id32& peer) {
  ConnEntry* e = conn_for(peer);
  if (!e) return std::nullopt;
  return e->conn.unacked(kStreamMeet);
}

}  // namespace wxr
