#pragma once
// What the meeting-media mover and the one-to-one media proxy use of the client
// engine, and how they reach it: jobs posted to the network task that owns it. The
// engine puts the client (and its job poster) behind these two interfaces, so the
// call library needs neither.
#include <cstdint>
#include <functional>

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
