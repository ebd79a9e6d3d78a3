#include "calls/meetmedia.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "keys/blake3.h"
#include "keys/crypto.h"

namespace wxr::calls::meetmedia {
namespace {

constexpr std::size_t kKindByte = 12;
constexpr std::size_t kLayerByte = 13;
constexpr std::uint8_t kKindMask = 0x7F;

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::int32_t distance(std::uint32_t to, std::uint32_t from) {
  return static_cast<std::int32_t>(to - from);
}

// Whether a peer gets a packet of this origin, kind and layer.
bool takes(const Nbr& n, const OriginId& origin, std::uint8_t kind, std::uint8_t layer) {
  if (kind == 0) return n.audio;
  return layer <= n.max_layer && (!n.tiles || n.tiles->contains(origin));
}

OriginId origin_of(ByteView d) {
  OriginId o;
  std::copy_n(d.begin(), o.size(), o.begin());
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------

CtrLedger::CtrLedger() { crypto::fill_random(key_.span()); }

CtrLedger::Counter CtrLedger::counter(ByteView base_key, std::uint64_t kid) {
  ByteArray<8> k;
  for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(kid >> (56 - 8 * i));
  const ByteArray<32> digest = blake3::Hasher::keyed(key_).update(base_key).update(k).finalize();
  std::lock_guard lk(m_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return e.first == digest; });
  if (it != entries_.end()) {
    entries_.splice(entries_.end(), entries_, it);
    return it->second;
  }
  entries_.emplace_back(digest, std::make_shared<std::atomic<std::uint64_t>>(0));
  if (entries_.size() > kMaxEntries) entries_.pop_front();
  return entries_.back().second;
}

std::size_t CtrLedger::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

// ---------------------------------------------------------------------------------

bool ReplayWindow::accept(std::uint64_t ctr) {
  if (!started_) {
    started_ = true;
    highest_ = ctr;
    bits_ = 1;
    return true;
  }
  if (ctr <= highest_) {
    const std::uint64_t d = highest_ - ctr;
    if (d >= kReplayWidth) return false;
    const unsigned __int128 bit = static_cast<unsigned __int128>(1) << d;
    if (bits_ & bit) return false;
    bits_ |= bit;
    return true;
  }
  const std::uint64_t shift = ctr - highest_;
  bits_ = shift >= kReplayWidth ? 0 : bits_ << shift;
  bits_ |= 1;
  highest_ = ctr;
  return true;
}

Jitter::Pushed Jitter::push(std::uint32_t seq, Bytes packet) {
  Pushed out;
  if (started_ && distance(seq, newest_) < -kRestartDistance) {
    reset();
    out.restarted = true;
  }
  if (!started_) {
    started_ = true;
    next_ = newest_ = seq;
  }
  const std::uint32_t expected = next_;
  if (distance(seq, next_) < 0) return out;
  stored_.insert_or_assign(seq, std::move(packet));
  if (distance(seq, newest_) > 0) newest_ = seq;
  for (;;) {
    if (auto it = stored_.find(next_); it != stored_.end()) {
      out.released.push_back(std::move(it->second));
      stored_.erase(it);
      ++next_;
      continue;
    }
    if (stored_.size() < kJitterDepth) break;
    auto nearest = stored_.lower_bound(next_);  // every stored number is at or after next
    if (nearest == stored_.end()) nearest = stored_.begin();
    out.skipped += static_cast<std::uint32_t>(nearest->first - next_);
    next_ = nearest->first;
  }
  out.reordered = seq != expected;
  return out;
}

// ---------------------------------------------------------------------------------

std::vector<std::pair<std::string_view, std::uint64_t>> Stats::named() const {
  return {{"sent", sent},
          {"forwarded", forwarded},
          {"delivered", delivered},
          {"dup", dup},
          {"filtered", filtered},
          {"decryptFail", decrypt_fail},
          {"replayed", replayed},
          {"reordered", reordered},
          {"skipped", skipped},
          {"cardUnknown", card_unknown},
          {"cardUnsigned", card_unsigned},
          {"cardBadSig", card_bad_sig},
          {"cardKid", card_kid},
          {"hotNsPerPacket", hot_packets ? hot_ns / hot_packets : 0},
          {"hotPackets", hot_packets},
          {"noKey", no_key},
          {"oversize", oversize}};
}

std::expected<std::shared_ptr<MeetMedia>, std::error_code> MeetMedia::open(
    runtime::Executor ex, std::shared_ptr<const MediaPoster> poster, const PeerId& device_id,
    std::shared_ptr<CtrLedger> ledger) {
  auto socket = udp::bind_udp(ex, SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!socket) return std::unexpected(socket.error());
  auto local = udp::local_address(**socket);
  if (!local) return std::unexpected(local.error());
  std::shared_ptr<MeetMedia> m(new MeetMedia());
  m->poster_ = std::move(poster);
  m->ledger_ = ledger ? std::move(ledger) : std::make_shared<CtrLedger>();
  std::copy_n(device_id.begin(), m->own_.size(), m->own_.begin());
  m->socket_ = *socket;
  m->port_ = local->port;
  m->reader_ = runtime::spawn_abortable(ex, read_loop(m, std::move(*socket)));
  return m;
}

MeetMedia::~MeetMedia() { reader_.abort(); }

runtime::Task<void> MeetMedia::read_loop(std::weak_ptr<MeetMedia> self, udp::UdpSocket socket) {
  std::array<std::uint8_t, kReadBuffer> buf;
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const std::size_t n = co_await socket->async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto m = self.lock();
    if (!m) co_return;
    m->on_front_end(ByteView(buf).first(n), udp::from_endpoint(from));
  }
}

void MeetMedia::on_front_end(ByteView packet, const SocketAddr& source) {
  if (!media::is_loopback(source)) return;
  if (packet.size() == 1 && packet[0] == kHello) {
    front_.admit(source, &media::is_loopback);
    return;
  }
  if (packet.size() < kMinFrontEnd || packet.size() > kMaxFrontEnd) return;
  if (!front_.admit(source, &media::is_loopback)) return;
  originate(packet);
}

std::size_t MeetMedia::max_payload() const {
  std::lock_guard lk(tx_m_);
  return tx_ && tx_->identity ? kMaxSignedPayload : kMaxPayload;
}

void MeetMedia::set_tx_key(ByteView base_key, std::uint64_t kid,
                           std::optional<util::Identity> identity) {
  Tx tx{sframe::SFrameKey::derive(base_key, kid), kid, ledger_->counter(base_key, kid),
        std::move(identity)};
  std::optional<Tx> old;  // its key is freed outside the lock
  std::lock_guard lk(tx_m_);
  old = std::exchange(tx_, std::move(tx));
}

void MeetMedia::set_rx_keys(std::span<const RxKey> keys) {
  std::vector<std::pair<OriginId, sframe::SFrameKey>> made;
  made.reserve(keys.size());
  for (const RxKey& k : keys)
    made.emplace_back(k.origin, sframe::SFrameKey::derive(k.base_key, k.kid));
  {
    std::lock_guard lk(rx_m_);
    for (auto& [origin, key] : made) rx_.insert_or_assign(origin, Rx{std::move(key), {}});
  }
  {
    std::lock_guard lk(jitter_m_);
    for (const RxKey& k : keys) {
      if (const auto it = jitter_.find(k.origin); it != jitter_.end()) it->second.buffer.reset();
    }
  }
  for (const RxKey& k : keys) forget_origin(be64(k.origin.data()), std::nullopt);
}

void MeetMedia::set_card(mediasig::MediaCard cards) {
  auto c = std::make_shared<const mediasig::MediaCard>(std::move(cards));
  std::lock_guard lk(cards_m_);
  cards_.swap(c);
}

void MeetMedia::set_peers(PeerSet peers) {
  std::vector<PeerId> members;  // sorted, as the map is
  members.reserve(peers.size());
  for (const auto& [peer, nbr] : peers) members.push_back(peer);
  PeerSet old;  // freed outside the lock
  {
    std::lock_guard lk(peers_m_);
    old = std::exchange(peers_, std::move(peers));
  }
  std::lock_guard lk(heard_m_);
  std::erase_if(heard_, [&](const auto& e) {
    return !std::binary_search(members.begin(), members.end(), e.first);
  });
}

void MeetMedia::add_hot(runtime::Clock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::Clock::now() - start);
  count([&](Stats& s) {
    s.hot_ns += static_cast<std::uint64_t>(ns.count());
    ++s.hot_packets;
  });
}

void MeetMedia::originate(ByteView packet) {
  if (packet.size() < kMinFrontEnd || packet.size() > kMaxFrontEnd) return;
  const auto start = runtime::Clock::now();
  const ByteView payload = packet.subspan(kHeaderLen);
  Bytes d;
  d.reserve(kPrefixLen + sframe::kMaxHeaderLen + payload.size() + sframe::kTagLen +
            mediasig::kSigLen);
  d.insert(d.end(), own_.begin(), own_.end());
  d.insert(d.end(), packet.begin(), packet.begin() + kHeaderLen);
  d[kKindByte] &= kKindMask;  // the flag bit is this side's to set
  bool keyed = false;
  {
    std::lock_guard lk(tx_m_);
    if (tx_) {
      keyed = true;
      const std::uint64_t ctr = tx_->ctr->fetch_add(1, std::memory_order_relaxed);
      const Bytes frame = tx_->key.encrypt(tx_->kid, ctr, payload);
      d.insert(d.end(), frame.begin(), frame.end());
      if (tx_->identity) mediasig::sign_packet(*tx_->identity, d);
    }
  }
  if (!keyed) {
    count([](Stats& s) { ++s.no_key; });
  } else if (d.size() > kMaxDatagram) {
    count([](Stats& s) { ++s.oversize; });
  } else {
    fan_out(nullptr, std::move(d), *poster_);
  }
  add_hot(start);
}

void MeetMedia::fan_out(const PeerId* from, Bytes datagram, const MediaPoster& poster) {
  const OriginId origin = origin_of(datagram);
  const std::uint8_t kind = datagram[kKindByte] & kKindMask;
  const std::uint8_t layer = datagram[kLayerByte];
  std::vector<PeerId> targets;
  {
    std::lock_guard lk(peers_m_);
    std::uint64_t filtered = 0;
    for (const auto& [peer, nbr] : peers_) {
      if (from && peer == *from) continue;
      if (takes(nbr, origin, kind, layer)) {
        targets.push_back(peer);
      } else {
        ++filtered;
      }
    }
    count([&](Stats& s) {
      s.filtered += filtered;
      (from ? s.forwarded : s.sent) += targets.size();
    });
  }
  if (targets.empty()) return;
  poster.post(
      [targets = std::move(targets), d = std::move(datagram)](MediaClient& c, std::uint64_t) {
        for (const PeerId& t : targets) c.meet_media_send(t, d);
      });
}

bool MeetMedia::seen(std::uint64_t origin, std::uint32_t seq) {
  std::lock_guard lk(seen_m_);
  if (!seen_.insert(Pair{origin, seq}).second) {
    count([](Stats& s) { ++s.dup; });
    return true;
  }
  seen_order_.push_back(Pair{origin, seq});
  while (seen_order_.size() > kSeenPairs) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return false;
}

void MeetMedia::forget_origin(std::uint64_t origin, std::optional<std::uint32_t> keep) {
  const auto drop = [&](const Pair& p) { return p.origin == origin && p.seq != keep; };
  std::lock_guard lk(seen_m_);
  std::erase_if(seen_order_, drop);
  std::erase_if(seen_, drop);
}

std::optional<Bytes> MeetMedia::open_frame(const OriginId& origin, Bytes view) {
  enum class Drop { None, Decrypt, Replay } drop = Drop::None;
  std::optional<sframe::Opened> opened;
  {
    std::lock_guard lk(rx_m_);
    const auto it = rx_.find(origin);
    if (it == rx_.end()) return view;
    opened = it->second.key.decrypt(ByteView(view).subspan(kPrefixLen));
    if (!opened) {
      drop = Drop::Decrypt;
    } else if (!it->second.window.accept(opened->ctr)) {
      drop = Drop::Replay;
    }
  }
  if (drop != Drop::None) {
    count([&](Stats& s) { ++(drop == Drop::Decrypt ? s.decrypt_fail : s.replayed); });
    return std::nullopt;
  }
  view.resize(kPrefixLen);
  view.insert(view.end(), opened->plaintext.begin(), opened->plaintext.end());
  return view;
}

Jitter::Pushed MeetMedia::jitter_push(const OriginId& origin, std::uint32_t seq, Bytes packet) {
  std::lock_guard lk(jitter_m_);
  auto it = jitter_.find(origin);
  if (it == jitter_.end()) {
    jitter_lru_.push_front(origin);
    it = jitter_.emplace(origin, JitterSlot{Jitter(), jitter_lru_.begin()}).first;
    if (jitter_.size() > kMaxJitterBuffers) {
      jitter_.erase(jitter_lru_.back());
      jitter_lru_.pop_back();
    }
  } else {
    jitter_lru_.splice(jitter_lru_.begin(), jitter_lru_, it->second.lru);
  }
  return it->second.buffer.push(seq, std::move(packet));
}

void MeetMedia::on_datagram(const MediaPoster& poster, const PeerId& sender, ByteView data) {
  const auto start = runtime::Clock::now();
  struct Hot {
    MeetMedia* m;
    runtime::Clock::time_point start;
    ~Hot() { m->add_hot(start); }
  } hot{this, start};
  if (data.size() < kPrefixLen) return;
  {
    std::lock_guard lk(peers_m_);
    if (!peers_.contains(sender)) return;
  }
  {
    std::lock_guard lk(heard_m_);
    heard_[sender] = start;
  }
  const OriginId origin = origin_of(data);
  if (origin == own_) return;
  std::shared_ptr<const mediasig::MediaCard> cards;
  {
    std::lock_guard lk(cards_m_);
    cards = cards_;
  }
  if (cards && cards->size() > 0) {
    const mediasig::CardCheck c = cards->check(data);
    if (c != mediasig::CardCheck::Valid) {
      count([c](Stats& s) {
        using enum mediasig::CardCheck;
        ++(c == NoCard             ? s.card_unknown
           : c == BadCardSignature ? s.card_bad_sig
           : c == WrongKid         ? s.card_kid
                                   : s.card_unsigned);
      });
      return;
    }
  }
  const std::uint64_t origin_key = be64(data.data());
  const std::uint32_t seq = be32(data.data() + 8);
  if (seen(origin_key, seq)) return;
  fan_out(&sender, Bytes(data.begin(), data.end()), poster);
  const auto to = front_.get();
  if (!to) return;
  auto packet = open_frame(origin, mediasig::unsigned_view(data));
  if (!packet) return;
  Jitter::Pushed pushed = jitter_push(origin, seq, std::move(*packet));
  if (pushed.restarted) forget_origin(origin_key, seq);
  for (const Bytes& p : pushed.released) media::send_now(socket_->native_handle(), *to, p);
  count([&](Stats& s) {
    s.delivered += pushed.released.size();
    s.reordered += pushed.reordered ? 1 : 0;
    s.skipped += pushed.skipped;
  });
}

Stats MeetMedia::stats() const {
  std::lock_guard lk(stats_m_);
  return stats_;
}

PeerSet MeetMedia::peers() const {
  std::lock_guard lk(peers_m_);
  return peers_;
}

std::optional<runtime::Clock::time_point> MeetMedia::last_heard(const PeerId& peer) const {
  std::lock_guard lk(heard_m_);
  const auto it = heard_.find(peer);
  if (it == heard_.end()) return std::nullopt;
  return it->second;
}

}  // namespace wxr::calls::meetmedia
