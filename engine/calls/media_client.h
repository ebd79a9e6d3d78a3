#pragma once
// What the meeting-media mover and the one-to-one media proxy use of the client
// engine, and how they reach it: jobs posted to the network task that owns it. The
// engine puts the client (and its job poster) behind these two interfaces, so the
// call library needs neither.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"

namespace wxr::calls {

using PeerId = ByteArray<32>;  // a device id

// Run only inside a job, on the network task.
class MediaClient {
 public:
  virtual ~MediaClient() = default;
  // Sends datagram to peer under tag 10 (meeting media); false, dropping it, when
  // there is no open connection to the peer or it is longer than 1,174 bytes.
  virtual bool meet_media_send(const PeerId& peer, ByteView datagram) = 0;
  // The same under tag 7 (the one-to-one media proxy).
  virtual bool media_send(const PeerId& peer, ByteView datagram) = 0;

  // What the live edge and swarm tasks use. The defaults act as a client with no
  // connections, so that a client side built only for media keeps working.
  //
  // A meeting message (reliable: framed on stream 6; unreliable: one datagram);
  // false without a connection to the peer or when it is too long to frame.
  virtual bool meet_send(const PeerId& peer, ByteView message, bool reliable) {
    (void)peer, (void)message, (void)reliable;
    return false;
  }
  // The unacknowledged bytes of the meeting stream; nothing without a connection.
  virtual std::optional<std::uint64_t> meet_unacked(const PeerId& peer) {
    (void)peer;
    return std::nullopt;
  }
  // Whether the client has a connection entry for peer (open or being made).
  virtual bool has_conn(const PeerId& peer) {
    (void)peer;
    return false;
  }
  // Starts dialling a contact; nothing for a peer that is no contact.
  virtual void connect_contact(const PeerId& peer) { (void)peer; }
};

// A job: run once with the client and the current time in microseconds.
using MediaJob = std::move_only_function<void(MediaClient&, std::uint64_t now)>;

// The posting side of the network task's job queue. Any thread; never blocks.
class MediaPoster {
 public:
  virtual ~MediaPoster() = default;
  // Queues job; false, dropping it unrun, when the network task has ended.
  virtual bool post(MediaJob job) const = 0;
};

}  // namespace wxr::calls
