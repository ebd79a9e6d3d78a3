#include "transport/conn.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "keys/crypto.h"

namespace wxr {
namespace conn {

void RecvRanges::insert(std::uint64_t pn) {
  auto it = std::find_if(ranges_.begin(), ranges_.end(),
                         [&](const AckRange& r) { return r.smallest <= pn + 1; });
  if (it == ranges_.end()) {
    ranges_.push_back({pn, pn});
  } else if (pn > it->largest + 1) {
    ranges_.insert(it, {pn, pn});
  } else {
    it->largest = std::max(it->largest, pn);
    it->smallest = std::min(it->smallest, pn);
    auto lower = std::next(it);
    if (lower != ranges_.end() && lower->largest + 1 >= it->smallest) {
      it->smallest = std::min(it->smallest, lower->smallest);
      it = std::prev(ranges_.erase(lower));
    }
    if (it != ranges_.begin()) {
      auto higher = std::prev(it);
      if (it->largest + 1 >= higher->smallest) {
        higher->smallest = std::min(higher->smallest, it->smallest);
        ranges_.erase(it);
      }
    }
  }
  if (ranges_.size() > kMaxRanges) ranges_.resize(kMaxRanges);
}

std::uint64_t RttEstimate::update(std::uint64_t s, std::uint64_t d) {
  const std::uint64_t allowance =
      (d < UINT64_MAX - 1000 && s > d + 1000) ? std::min(d, kMaxAckDelayAllowance) : 0;
  const std::uint64_t r = s - allowance;
  if (!has_sample) {
    srtt = r;
    var = r / 2;
    has_sample = true;
  } else {
    const std::uint64_t diff = srtt > r ? srtt - r : r - srtt;
    var = (3 * var + diff) / 4;
    srtt = (7 * srtt + r) / 8;
  }
  return r;
}

}  // namespace conn

using namespace conn;

namespace {
// How long, at least, packets on a path just left are taken as sent before the
// peer moved as well.
constexpr std::uint64_t kMigrationGrace = 1'000'000;
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
}  // namespace

void Conn::ByteQueue::append(ByteView b) {
  if (b.empty()) return;
  if (chunks.empty()) {
    chunks.emplace_back();
  } else if (chunks.size() == 1 && head == chunks.front().size()) {
    chunks.front().clear();  // drained: its capacity serves again
    head = 0;
  } else if (chunks.back().size() >= conn::kQueueChunk) {
    chunks.emplace_back();
  }
  Bytes& back = chunks.back();
  back.insert(back.end(), b.begin(), b.end());
  total += b.size();
}

void Conn::ByteQueue::take_into(std::size_t n, Bytes& out) {
  out.clear();
  while (n > 0) {
    Bytes& front = chunks.front();
    const std::size_t k = std::min(n, front.size() - head);
    const auto from = front.begin() + static_cast<std::ptrdiff_t>(head);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(k));
    head += k;
    n -= k;
    total -= k;
    // The last chunk stays, drained, for its capacity.
    if (head == front.size() && chunks.size() > 1) {
      chunks.pop_front();
      head = 0;
    }
  }
}

Conn::Conn(Session session, Path path, std::uint64_t now, ConnSettings settings)
    : session_(std::move(session)),
      path_(std::move(path)),
      settings_(settings),
      last_send_(now),
      last_receive_(now),
      keepalive_anchor_(now),
      keepalive_interval_(settings.keepalive_min),
      pacing_release_(static_cast<double>(now)) {
  tx_payload_.reserve(kFrameBudget + 64);
}

// ---- receiving ----

std::expected<void, ConnError> Conn::recv(std::uint64_t now, const Path& path, ByteView packet) {
  auto opened = session_.open_into(packet, rx_plaintext_);
  if (!opened) {
    stats_.packets_dropped += 1;
    return std::unexpected(static_cast<ConnError>(opened.error()));
  }
  const std::uint64_t pn = *opened;
  if (pn >= UINT64_MAX - 1) {
    stats_.packets_dropped += 1;
    return std::unexpected(ConnError::Malformed);
  }
  // The whole payload parses before any frame takes effect. A payload of a few
  // frames (every data packet) is read once and its frames kept for handling; one
  // with more, or with two Acks (whose ranges would share storage), is read again.
  std::size_t kept = 0;
  bool all_kept = true;
  bool ack_kept = false;
  {
    wire::Reader r(rx_plaintext_);
    while (!r.at_end()) {
      auto v = frame::read(r, rx_acks_[ack_kept ? 1 : 0]);
      if (!v) {
        stats_.packets_dropped += 1;
        return std::unexpected(static_cast<ConnError>(v.error()));
      }
      if (!all_kept) continue;
      const bool is_ack = std::holds_alternative<frame::AckView>(*v);
      if (kept == rx_frames_.size() || (is_ack && ack_kept)) {
        all_kept = false;
        continue;
      }
      rx_frames_[kept++].v = *v;
      ack_kept = ack_kept || is_ack;
    }
  }

  quiet_gap_ = std::max(quiet_gap_, sat_sub(now, last_send_));
  last_receive_ = now;
  stats_.bytes_received += packet.size();
  const bool new_largest = !largest_received_ || pn > *largest_received_;
  if (new_largest) largest_received_ = pn;

  const bool straggler = left_path_ && left_path_->first == path && now < left_path_->second;
  if (new_largest && path != path_ && !(probe_ && probe_->first == path) && !straggler) {
    start_probe(path);
  }

  bool refused = false;
  FrameState state;
  if (all_kept) {
    for (const KeptFrame& f : std::span(rx_frames_).first(kept)) {
      handle_frame(now, path, f.v, state);
    }
  } else {
    (void)frame::for_each(rx_plaintext_,
                          [&](const frame::View& f) { handle_frame(now, path, f, state); });
  }
  refused = state.refused;
  const bool ack_eliciting = state.ack_eliciting;
  if (refused) {
    // Acknowledging it would tell the peer that data we threw away had arrived; left
    // out of the ranges, its packet is declared lost and the data comes again.
    stats_.packets_refused += 1;
    return {};
  }
  recv_.insert(pn);
  if (ack_eliciting) {
    ack_needed_ = true;
    ack_eliciting_count_ += 1;
    if (ack_eliciting_count_ >= 2) {
      ack_deadline_ = now;
    } else if (!ack_deadline_) {
      ack_deadline_ = now + kAckDelay;
    }
  }
  return {};
}

void Conn::handle_frame(std::uint64_t now, const Path& path, const frame::View& f,
                        FrameState& st) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Frame::Ping>) {
          st.ack_eliciting = true;
        } else if constexpr (std::is_same_v<T, frame::AckView>) {
          on_ack(now, x.delay, x.ranges);
        } else if constexpr (std::is_same_v<T, frame::StreamView>) {
          if (on_stream(x) == StreamOutcome::Refused) st.refused = true;
          st.ack_eliciting = true;
          reset_keepalive();
        } else if constexpr (std::is_same_v<T, frame::DatagramView>) {
          events_.push_back(ConnEvent::Datagram{x.label, Bytes(x.data.begin(), x.data.end())});
          st.ack_eliciting = true;
          reset_keepalive();
        } else if constexpr (std::is_same_v<T, Frame::PathChallenge>) {
          st.ack_eliciting = true;
          if (!st.challenge_seen) {
            st.challenge_seen = true;
            if (path_frames_.size() <= kMaxPathFramesForResponse) {
              path_frames_.emplace_back(path, Frame::PathResponse{x.data});
            }
          } else {
            for (auto it = path_frames_.rbegin(); it != path_frames_.rend(); ++it) {
              if (it->second.template is<Frame::PathResponse>()) {
                std::get<Frame::PathResponse>(it->second.v).data = x.data;
                break;
              }
            }
          }
        } else if constexpr (std::is_same_v<T, Frame::PathResponse>) {
          on_path_response(now, path, x.data);
        } else if constexpr (std::is_same_v<T, Frame::Close>) {
          if (!closed_) {
            closed_ = {CloseReason::Peer, x.code};
            events_.push_back(ConnEvent::Closed{CloseReason::Peer, x.code});
          }
        }
      },
      f);
}

void Conn::on_path_response(std::uint64_t now, const Path& path, const ByteArray<8>& data) {
  if (!probe_ || !crypto::ct_eq(data, probe_->second) || path != probe_->first) return;
  left_path_ = {path_, sat_add(now, std::max(kMigrationGrace, 4 * rtt_.srtt))};
  path_ = path;
  probe_.reset();
  bbr_.reset();
  events_.push_back(ConnEvent::PathValidated{path_});
}

Conn::StreamOutcome Conn::on_stream(const frame::StreamView& f) {
  auto found = recv_streams_.find(f.id);
  const bool exists = found != recv_streams_.end();
  if (!exists && recv_streams_.size() >= kMaxRecvStreams) return StreamOutcome::Discarded;
  const std::uint64_t len = f.data.size();
  const bool in_order = exists ? f.offset <= found->second.recv_offset : f.offset == 0;
  if (!in_order && recv_use_total_ + len > kMaxReorderMemory) return StreamOutcome::Refused;

  RecvStream& s = exists ? found->second : recv_streams_[f.id];
  if (f.offset > UINT64_MAX - len) return StreamOutcome::Discarded;
  const std::uint64_t end = f.offset + len;
  if (end > sat_add(s.recv_offset, kMaxAhead)) return StreamOutcome::Discarded;
  if (s.readable.size() + s.ooo_bytes + len > kMaxStreamBuffer) return StreamOutcome::Refused;

  if (f.fin) s.final_size = end;
  const std::uint64_t use_before = s.use();
  StreamOutcome outcome = StreamOutcome::Accepted;
  if (end <= s.recv_offset) {
    // A duplicate: nothing to store.
  } else if (f.offset <= s.recv_offset) {
    const auto from = static_cast<long>(s.recv_offset - f.offset);
    s.readable.insert(s.readable.end(), f.data.begin() + from, f.data.end());
    s.recv_offset = end;
    while (!s.out_of_order.empty() && s.out_of_order.begin()->first <= s.recv_offset) {
      auto seg = s.out_of_order.begin();
      const std::uint64_t seg_end = seg->first + seg->second.size();
      s.ooo_bytes -= seg->second.size();
      if (seg_end > s.recv_offset) {
        const auto skip = static_cast<long>(s.recv_offset - seg->first);
        s.readable.insert(s.readable.end(), seg->second.begin() + skip, seg->second.end());
        s.recv_offset = seg_end;
      }
      s.out_of_order.erase(seg);
    }
    events_.push_back(ConnEvent::StreamReadable{f.id});
  } else {
    auto at = s.out_of_order.find(f.offset);
    if (at != s.out_of_order.end()) {
      if (at->second.size() < len) {
        s.ooo_bytes += len - at->second.size();
        at->second.assign(f.data.begin(), f.data.end());
      }
    } else if (s.out_of_order.size() >= kMaxSegments) {
      outcome = StreamOutcome::Refused;
    } else {
      s.ooo_bytes += len;
      s.out_of_order.emplace(f.offset, Bytes(f.data.begin(), f.data.end()));
    }
  }
  recv_use_total_ = recv_use_total_ - use_before + s.use();
  if (s.final_size && *s.final_size == s.recv_offset && !s.finished_reported) {
    s.finished_reported = true;
    events_.push_back(ConnEvent::StreamFinished{f.id});
  }
  return outcome;
}

// ---- acknowledgements and loss ----

void Conn::on_ack(std::uint64_t now, std::uint64_t delay, std::span<const AckRange> ranges) {
  if (ranges.empty() || ranges.front().largest >= session_.next_packet_number()) return;
  acked_.clear();
  for (const AckRange& r : ranges) {
    stats_.ack_work += 1;
    for (auto it = lost_.lower_bound(r.smallest); it != lost_.end() && it->first <= r.largest;) {
      stats_.ack_work += 1;
      stats_.spurious_losses += 1;
      const std::uint64_t reordering = sat_add(sat_sub(it->second.largest_acked, it->first), 1);
      packet_threshold_ = std::min<std::uint64_t>(256, std::max(packet_threshold_, reordering));
      time_step_ = std::min<std::uint64_t>(4, time_step_ + 1);
      bbr_.remove_lost(it->second.size);
      it = lost_.erase(it);
    }
    for (auto it = sent_.lower_bound(r.smallest); it != sent_.end() && it->first <= r.largest;) {
      stats_.ack_work += 1;
      const auto next = std::next(it);
      acked_.push_back(sent_.extract(it));
      it = next;
    }
  }
  if (acked_.empty()) return;
  const std::uint64_t frame_largest = ranges.front().largest;
  largest_acked_ = std::max(largest_acked_.value_or(0), frame_largest);

  auto highest = std::max_element(acked_.begin(), acked_.end(),
                                  [](const auto& a, const auto& b) { return a.key() < b.key(); });
  if (highest->key() == frame_largest) {
    rtt_sample(now, sat_sub(now, highest->mapped().time), delay);
  }
  for (SentNode& node : acked_) {
    const Sent& sent = node.mapped();
    in_flight_ = sat_sub(in_flight_, sent.size);
    bbr_.on_ack(now, sent.size, sent.snapshot, in_flight_);
    for (const Retx& r : sent.retx) {
      const auto* chunk = std::get_if<RetxStream>(&r);
      if (!chunk) continue;
      auto s = send_streams_.find(chunk->id);
      if (s != send_streams_.end())
        s->second.unacked = sat_sub(s->second.unacked, chunk->data.size());
    }
    recycle(std::move(node));
  }
  acked_.clear();
  pto_count_ = 0;
  detect_losses(now);
}

void Conn::rtt_sample(std::uint64_t now, std::uint64_t sample, std::uint64_t ack_delay) {
  bbr_.update_min_rtt(now, sample);
  rtt_.update(sample, ack_delay);
}

std::uint64_t Conn::loss_delay() const {
  return std::max<std::uint64_t>(1000, rtt_.srtt + (time_step_ * rtt_.srtt) / 8);
}

void Conn::detect_losses(std::uint64_t now) {
  if (!largest_acked_) return;
  const std::uint64_t largest = *largest_acked_;
  const std::uint64_t delay = loss_delay();
  // Packets leave in number order and time order, so the lost ones are a prefix of
  // the sent map: stop at the first survivor.
  while (!sent_.empty() && sent_.begin()->first < largest) {
    auto it = sent_.begin();
    const bool by_count = largest - it->first >= packet_threshold_;
    const bool by_time = sat_sub(now, it->second.time) >= delay;
    if (!by_count && !by_time) break;
    Sent sent = std::move(it->second);
    const std::uint64_t pn = it->first;
    sent_.erase(it);
    bbr_.add_lost(sent.size);
    lost_[pn] = {largest, sent.size};
    while (lost_.size() > kMaxLostRecords) lost_.erase(lost_.begin());
    stats_.packets_lost += 1;
    handle_lost(sent);
  }
}

void Conn::handle_lost(Sent& sent) {
  in_flight_ = sat_sub(in_flight_, sent.size);
  for (Retx& r : sent.retx) {
    if (auto* chunk = std::get_if<RetxStream>(&r)) {
      auto s = send_streams_.find(chunk->id);
      if (s == send_streams_.end()) continue;
      auto [it, inserted] = s->second.retransmit.insert_or_assign(
          chunk->offset, Chunk{std::move(chunk->data), chunk->fin});
      if (inserted) retx_chunks_ += 1;
    } else if (probe_) {
      path_frames_.emplace_back(probe_->first, Frame::PathChallenge{probe_->second});
    }
  }
}

std::optional<std::uint64_t> Conn::pto_deadline() const {
  if (sent_.empty()) return std::nullopt;
  const std::uint64_t var4 = rtt_.var > UINT64_MAX / 4 ? UINT64_MAX : 4 * rtt_.var;
  const std::uint64_t base = sat_add(sat_add(rtt_.srtt, std::max<std::uint64_t>(var4, 1000)), 5000);
  const unsigned shift = std::min<std::uint32_t>(pto_count_, 10);
  const std::uint64_t wait = base > (UINT64_MAX >> shift) ? UINT64_MAX : base << shift;
  return sat_add(sent_.rbegin()->second.time, wait);
}

// ---- timers ----

void Conn::on_timeout(std::uint64_t now) {
  if (closed_) return;
  if (now >= sat_add(last_receive_, settings_.idle_timeout)) {
    closed_ = {CloseReason::Idle, 0};
    events_.push_back(ConnEvent::Closed{CloseReason::Idle, 0});
    return;
  }
  detect_losses(now);
  if (auto pto = pto_deadline(); pto && now >= *pto) {
    pto_count_ += 1;
    timeout_probe_ = true;
    for (auto& [pn, sent] : sent_) handle_lost(sent);
    sent_.clear();
  }
  // Once a ping is pending its deadline has been served; re-arming it while the
  // window holds the ping back would only make the owner spin.
  if (!ping_pending_ && now >= sat_add(last_send_, keepalive_interval_)) {
    ping_pending_ = true;
    stats_.keepalive_pings += 1;
    if (now >= keepalive_hold_until_ && now >= sat_add(keepalive_anchor_, keepalive_interval_)) {
      keepalive_interval_ =
          std::min(settings_.keepalive_max, sat_add(keepalive_interval_, keepalive_interval_));
    }
  }
}

std::optional<std::uint64_t> Conn::next_timeout() const {
  if (closed_) {
    if (pending_close_) return 0;
    return std::nullopt;
  }
  std::uint64_t t = sat_add(last_receive_, settings_.idle_timeout);
  if (!ping_pending_) t = std::min(t, sat_add(last_send_, keepalive_interval_));
  if (ack_deadline_ && ack_needed_) t = std::min(t, *ack_deadline_);
  if (auto pto = pto_deadline()) t = std::min(t, *pto);
  if (largest_acked_ && !sent_.empty() && sent_.begin()->first < *largest_acked_) {
    t = std::min(t, sat_add(sent_.begin()->second.time, loss_delay()));
  }
  const bool wants_to_send =
      stream_data_waits() || !datagrams_.empty() || ping_pending_ || timeout_probe_;
  if ((wants_to_send && window_open()) || timeout_probe_) {
    t = std::min(t, static_cast<std::uint64_t>(std::ceil(std::max(0.0, pacing_release_))));
  }
  return t;
}

std::optional<ConnEvent> Conn::poll_event() {
  if (event_head_ == events_.size()) return std::nullopt;
  ConnEvent e = std::move(events_[event_head_++]);
  if (event_head_ == events_.size()) {
    events_.clear();
    event_head_ = 0;
  }
  return e;
}

// ---- application side ----

void Conn::ping_now() {
  if (closed_ || ping_pending_) return;
  ping_pending_ = true;
  stats_.keepalive_pings += 1;
}

void Conn::reset_keepalive() {
  keepalive_anchor_ = std::max(last_send_, last_receive_);
  keepalive_interval_ = settings_.keepalive_min;
}

void Conn::stream_send(std::uint64_t id, ByteView bytes) {
  SendStream& s = send_streams_[id];
  s.buffered.append(bytes);
  s.unacked += bytes.size();
  buffered_total_ += bytes.size();
  reset_keepalive();
}

Bytes Conn::stream_read(std::uint64_t id) {
  auto it = recv_streams_.find(id);
  if (it == recv_streams_.end()) return {};
  recv_use_total_ -= it->second.readable.size();
  return std::exchange(it->second.readable, Bytes{});
}

void Conn::stream_read_into(std::uint64_t id, Bytes& out) {
  out.clear();
  auto it = recv_streams_.find(id);
  if (it == recv_streams_.end()) return;
  recv_use_total_ -= it->second.readable.size();
  std::swap(out, it->second.readable);
}

std::uint64_t Conn::unacked(std::uint64_t id) const {
  auto it = send_streams_.find(id);
  return it == send_streams_.end() ? 0 : it->second.unacked;
}

void Conn::send_datagram(std::uint64_t label, ByteView bytes) {
  if (bytes.size() > kMaxDatagram) return;
  if (datagrams_.size() >= kMaxQueuedDatagrams) datagrams_.pop_front();
  datagrams_.emplace_back(label, Bytes(bytes.begin(), bytes.end()));
  reset_keepalive();
}

void Conn::start_probe(const Path& path) {
  const ByteArray<8> challenge = crypto::random_bytes<8>();
  probe_ = {path, challenge};
  path_frames_.emplace_back(path, Frame::PathChallenge{challenge});
}

void Conn::probe_path(const Path& path) {
  if (path == path_) return;
  start_probe(path);
}

void Conn::close(std::uint64_t code) {
  if (closed_) return;
  pending_close_ = code;
  closed_ = {CloseReason::Local, code};
}

// ---- sending ----

bool Conn::window_open() const { return in_flight_ + kDatagramUnit <= bbr_.cwnd(); }

namespace {
std::size_t budget(const Bytes& payload) {
  const std::size_t used = payload.size() + kFrameReserve;
  return used >= kFrameBudget ? 0 : kFrameBudget - used;
}
}  // namespace

void Conn::send_close(std::uint64_t code, Bytes& datagram) {
  tx_payload_.clear();
  Frame::encode(Frame::Close{code}, tx_payload_);
  (void)session_.seal_into(tx_payload_, datagram);
}

Conn::SentNode Conn::take_sent_node() {
  if (spare_sent_.empty()) {
    SentMap one;
    one.emplace(0, Sent{});
    return one.extract(one.begin());
  }
  SentNode node = std::move(spare_sent_.back());
  spare_sent_.pop_back();
  return node;
}

// Keeps a bounded number of records and data buffers for the next packets; a burst
// beyond that is freed.
void Conn::recycle(SentNode node) {
  constexpr std::size_t kMaxSpares = 256;
  for (Retx& r : node.mapped().retx) {
    auto* chunk = std::get_if<RetxStream>(&r);
    if (chunk && chunk->data.capacity() != 0 && spare_chunks_.size() < kMaxSpares) {
      chunk->data.clear();
      spare_chunks_.push_back(std::move(chunk->data));
    }
  }
  node.mapped().retx.clear();
  if (spare_sent_.size() < kMaxSpares) spare_sent_.push_back(std::move(node));
}

Bytes Conn::take_chunk_buffer() {
  if (spare_chunks_.empty()) return {};
  Bytes b = std::move(spare_chunks_.back());
  spare_chunks_.pop_back();
  return b;
}

void Conn::fill_retransmissions(Bytes& payload, std::vector<Retx>& retx) {
  for (auto& [id, s] : send_streams_) {
    while (!s.retransmit.empty() && budget(payload) >= 64) {
      auto node = s.retransmit.begin();
      const std::uint64_t offset = node->first;
      Chunk chunk = std::move(node->second);
      s.retransmit.erase(node);
      retx_chunks_ -= 1;
      const std::size_t room = budget(payload);
      bool fin = chunk.fin;
      if (chunk.data.size() > room) {
        Bytes rest(chunk.data.begin() + static_cast<long>(room), chunk.data.end());
        chunk.data.resize(room);
        auto [it, inserted] =
            s.retransmit.insert_or_assign(offset + room, Chunk{std::move(rest), fin});
        if (inserted) retx_chunks_ += 1;
        fin = false;
      }
      frame::encode_stream(payload, id, offset, fin, chunk.data);
      retx.emplace_back(RetxStream{id, offset, std::move(chunk.data), fin});
    }
  }
}

void Conn::fill_datagrams(Bytes& payload) {
  while (!datagrams_.empty() && payload.size() + datagrams_.front().second.size() <= kMaxDatagram) {
    frame::encode_datagram(payload, datagrams_.front().first, datagrams_.front().second);
    datagrams_.pop_front();
  }
}

void Conn::fill_new_data(Bytes& payload, std::vector<Retx>& retx) {
  if (send_streams_.empty()) return;
  auto it = send_streams_.lower_bound(cursor_);
  if (it == send_streams_.end()) it = send_streams_.begin();
  for (std::size_t visited = 0; visited < send_streams_.size(); ++visited) {
    const std::size_t room = budget(payload);
    if (room < 32) break;
    auto& [id, s] = *it;
    if (s.buffered.size() > 0) {
      const std::size_t n = std::min<std::size_t>(s.buffered.size(), room);
      Bytes data = take_chunk_buffer();
      s.buffered.take_into(n, data);
      buffered_total_ -= n;
      frame::encode_stream(payload, id, s.send_offset, false, data);
      retx.emplace_back(RetxStream{id, s.send_offset, std::move(data), false});
      s.send_offset += n;
      cursor_ = id + 1;
    }
    if (++it == send_streams_.end()) it = send_streams_.begin();
  }
}

void Conn::seal_and_record(std::uint64_t now, bool ack_eliciting, SentNode node, bool app_limited,
                           Bytes& datagram) {
  const std::uint64_t pn = session_.seal_into(tx_payload_, datagram);
  const std::uint64_t size = datagram.size();
  stats_.packets_sent += 1;
  stats_.bytes_sent += size;
  last_send_ = now;
  if (!ack_eliciting) {
    recycle(std::move(node));
    return;
  }
  if (in_flight_ == 0) bbr_.set_delivered_time(now);
  node.key() = pn;
  Sent& sent = node.mapped();
  sent.time = now;
  sent.size = size;
  sent.snapshot = bbr_.snapshot(app_limited);
  sent_.insert(sent_.end(), std::move(node));
  in_flight_ += size;
}

void Conn::update_pacing(std::uint64_t now, std::size_t len) {
  const double rate = bbr_.pacing_rate(rtt_.srtt);
  pacing_release_ =
      std::max(pacing_release_, static_cast<double>(now) - 500.0) + static_cast<double>(len) / rate;
}

std::optional<Transmit> Conn::poll_transmit(std::uint64_t now) {
  Bytes datagram;
  auto path = poll_transmit_into(now, datagram);
  if (!path) return std::nullopt;
  return Transmit{std::move(*path), std::move(datagram)};
}

std::optional<Path> Conn::poll_transmit_into(std::uint64_t now, Bytes& datagram) {
  if (pending_close_) {
    const std::uint64_t code = *pending_close_;
    pending_close_.reset();
    send_close(code, datagram);
    return path_;
  }
  if (closed_) return std::nullopt;

  if (!path_frames_.empty()) {
    auto [path, frame] = std::move(path_frames_.front());
    path_frames_.pop_front();
    tx_payload_.clear();
    Frame::encode(frame, tx_payload_);
    SentNode node = take_sent_node();
    if (frame.is<Frame::PathChallenge>()) node.mapped().retx.emplace_back(RetxPathChallenge{});
    seal_and_record(now, true, std::move(node), false, datagram);
    return std::move(path);
  }

  const bool ack_due = ack_deadline_ && now >= *ack_deadline_ && ack_needed_;
  const bool paced = static_cast<double>(now) >= pacing_release_;
  bool may_send = false;
  if (stream_data_waits() || !datagrams_.empty()) {
    may_send = !datagrams_.empty() || (paced && (window_open() || timeout_probe_));
  } else if (paced && (ping_pending_ || timeout_probe_)) {
    may_send = window_open() || timeout_probe_;
  }
  if (!ack_due && !may_send) return std::nullopt;

  Bytes& payload = tx_payload_;
  payload.clear();
  if (ack_needed_ && !recv_.empty()) {
    frame::encode_ack(payload, 0, recv_.ranges());
    ack_needed_ = false;
    ack_eliciting_count_ = 0;
    ack_deadline_.reset();
  }
  bool ack_eliciting = false;
  SentNode node = take_sent_node();
  std::vector<Retx>& retx = node.mapped().retx;
  if (may_send) {
    fill_retransmissions(payload, retx);
    const std::size_t before_datagrams = payload.size();
    fill_datagrams(payload);
    fill_new_data(payload, retx);
    ack_eliciting = !retx.empty() || payload.size() != before_datagrams;
    if (!ack_eliciting && (ping_pending_ || timeout_probe_)) {
      Frame::encode(Frame::Ping{}, payload);
      ack_eliciting = true;
    }
    ping_pending_ = false;
    timeout_probe_ = false;
  }
  if (payload.empty()) {
    recycle(std::move(node));
    return std::nullopt;
  }

  const bool app_limited = !stream_data_waits() && datagrams_.empty();
  seal_and_record(now, ack_eliciting, std::move(node), app_limited, datagram);
  if (ack_eliciting) update_pacing(now, datagram.size());
  return path_;
}

}  // namespace wxr
