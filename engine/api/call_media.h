#pragma once
// What the engine keeps for calls: the one-to-one media proxies, the send-counter
// ledger that outlives every meeting-media object, and the live stages; and the
// adapters that put the calls library's objects behind the client's job poster and
// the event pump's slots.
#include <map>
#include <memory>
#include <mutex>

#include "api/pump.h"
#include "base/bytes.h"
#include "calls/live.h"
#include "calls/media.h"
#include "calls/media_client.h"
#include "calls/meetmedia.h"
#include "client/client.h"
#include "transport/jobs.h"

namespace wxr::api {

// The call library's poster over the network task's: each media job runs with the
// client behind the MediaClient seam. Any thread.
class ClientMediaPoster final : public calls::MediaPoster {
 public:
  explicit ClientMediaPoster(udp::Poster<Client> poster) : poster_(std::move(poster)) {}
  bool post(calls::MediaJob job) const override;

 private:
  udp::Poster<Client> poster_;
};

// The pump's view of a one-to-one proxy.
class ProxySlot final : public MediaProxy {
 public:
  explicit ProxySlot(std::shared_ptr<calls::media::Proxy> p) : proxy_(std::move(p)) {}
  void deliver(ByteView datagram) override { proxy_->deliver(datagram); }

 private:
  std::shared_ptr<calls::media::Proxy> proxy_;
};

// The pump's view of the meeting-media object; the meet.media methods reach the
// object through it.
class MeetSlot final : public MeetMedia {
 public:
  MeetSlot(std::shared_ptr<calls::meetmedia::MeetMedia> m,
           std::shared_ptr<const calls::MediaPoster> poster)
      : media_(std::move(m)), poster_(std::move(poster)) {}
  void on_datagram(const udp::Poster<Client>&, const ByteArray<32>& peer, ByteView data) override {
    media_->on_datagram(*poster_, peer, data);
  }
  [[nodiscard]] calls::meetmedia::MeetMedia& object() const { return *media_; }
  // The edge network reads the fan-out set and last-heard times through it.
  [[nodiscard]] std::shared_ptr<calls::meetmedia::MeetMedia> media() override { return media_; }

 private:
  std::shared_ptr<calls::meetmedia::MeetMedia> media_;
  std::shared_ptr<const calls::MediaPoster> poster_;
};

struct CallMedia {
  // Held across a whole "media.open" or "media.close", so the proxy table and the
  // pump's slots change together. The runtime never takes it.
  std::mutex proxies_m;
  calls::media::ProxyMap proxies;
  // Shared by every meeting-media object of the engine's life, so a key installed
  // again never repeats a counter.
  std::shared_ptr<calls::meetmedia::CtrLedger> ledger =
      std::make_shared<calls::meetmedia::CtrLedger>();
  std::mutex stages_m;
  std::map<ByteArray<16>, calls::live::Stage> stages;
};

// Empties the proxy table and the pump's media slots, so that the objects (whose
// readers run on the runtime) end while the runtime still runs.
void release_call_media(CallMedia& media, EventTargets& targets);

}  // namespace wxr::api
