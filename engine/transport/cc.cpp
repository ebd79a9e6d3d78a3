#include "transport/cc.h"

#include <algorithm>
#include <array>

namespace wxr {
namespace {

constexpr std::uint64_t kLossyMinBytes = 3 * Bbr::kDatagram;  // 3,696
constexpr std::uint64_t kSampleRounds = 10;
constexpr std::uint64_t kMinRttLifetime = 10'000'000;
constexpr double kMinPacingRate = 0.01232;           // 1,232 bytes per 100 ms
constexpr double kInitialPacingBudget = 113'738.24;  // initial window x 2.885
constexpr std::array<double, 8> kCycleGains = {1.25, 0.75, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
// The network task sends what the window allows in trains of up to 65,000 bytes,
// and the peer answers whole trains at once. Below a millisecond of RTT the product
// alone makes a window smaller than one train, and the connection then waits a round
// trip for every few packets. So the window holds at least three send quanta: the
// estimate over 1 ms, at most one train (as BBR's offload budget does).
constexpr double kQuantumTime = 1000.0;
constexpr double kMaxQuantum = 65'000.0;
constexpr double kQuantaInFlight = 3.0;

}  // namespace

std::uint64_t cc::to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

void Bbr::reset() { *this = Bbr(); }

void Bbr::add_sample(double rate) {
  while (!samples_.empty() && samples_.back().rate <= rate) samples_.pop_back();
  samples_.push_back({round_, rate});
}

void Bbr::on_ack(std::uint64_t now, std::uint64_t acked, const DeliverySnapshot& sent,
                 std::uint64_t inflight) {
  delivered_ += acked;
  delivered_time_ = now;
  if (now > sent.delivered_time) {
    const std::uint64_t bytes = delivered_ > sent.delivered ? delivered_ - sent.delivered : 0;
    const double rate = static_cast<double>(bytes) / static_cast<double>(now - sent.delivered_time);
    if (!sent.app_limited || rate > bandwidth_) add_sample(rate);
  }
  while (!samples_.empty() && samples_.front().round + kSampleRounds < round_) {
    samples_.pop_front();
  }
  bandwidth_ = samples_.empty() ? 0 : samples_.front().rate;
  acked_round_ += acked;

  const bool round_ended = sent.delivered >= round_end_delivered_;
  if (round_ended) end_round(sent, inflight);
  if (!round_ended && state_ == State::Startup) return;

  if (state_ == State::Drain) {
    if (static_cast<double>(inflight) <= bdp()) {
      state_ = State::ProbeBandwidth;
      window_gain_ = 2.0;
      pacing_gain_ = 1.0;
      cycle_index_ = 2;
      cycle_start_ = now;
    }
    return;
  }
  if (state_ == State::ProbeBandwidth && min_rtt_ != kNone) {
    const std::uint64_t elapsed = now > cycle_start_ ? now - cycle_start_ : 0;
    if (elapsed > min_rtt_) {
      cycle_index_ = (cycle_index_ + 1) % 8;
      cycle_start_ = now;
      pacing_gain_ = kCycleGains[cycle_index_];
    }
  }
}

void Bbr::end_round(const DeliverySnapshot& sent, std::uint64_t inflight) {
  round_ += 1;
  round_end_delivered_ = delivered_;

  using u128 = unsigned __int128;
  const u128 lost = lost_round_;
  const u128 total = lost + acked_round_;
  if (total > 0 && lost >= kLossyMinBytes && 20 * lost > total) {
    const std::uint64_t x = std::max({acked_round_, inflight, kMinWindow});
    const std::uint64_t capped = std::max(cc::to_u64(0.85 * static_cast<double>(x)), kMinWindow);
    loss_ceiling_ = std::min(loss_ceiling_, capped);
    if (state_ == State::Startup) {
      state_ = State::Drain;
      pacing_gain_ = kDrainGain;
    }
  } else if (loss_ceiling_ != kNone && 50 * lost <= total) {
    const std::uint64_t grow = loss_ceiling_ / 8;
    loss_ceiling_ = loss_ceiling_ > kNone - grow ? kNone : loss_ceiling_ + grow;
  }
  lost_round_ = 0;
  acked_round_ = 0;

  if (state_ == State::Startup && !sent.app_limited) {
    if (bandwidth_ >= 1.25 * full_bw_) {
      full_bw_ = bandwidth_;
      full_bw_rounds_ = 0;
    } else if (++full_bw_rounds_ >= 3) {
      state_ = State::Drain;
      pacing_gain_ = kDrainGain;
      window_gain_ = kHighGain;
    }
  }
}

double Bbr::bdp() const {
  if (bandwidth_ == 0 || min_rtt_ == kNone) return static_cast<double>(kInitialWindow);
  return static_cast<double>(min_rtt_) * bandwidth_;
}

std::uint64_t Bbr::cwnd() const {
  if (bandwidth_ == 0) return std::min(loss_ceiling_, kInitialWindow);
  const double quantum = std::min(bandwidth_ * kQuantumTime, kMaxQuantum);
  const std::uint64_t window =
      cc::to_u64(std::max(bdp() * window_gain_, kQuantaInFlight * quantum));
  return std::max(std::min(window, loss_ceiling_), kMinWindow);
}

double Bbr::pacing_rate(std::uint64_t srtt) const {
  if (bandwidth_ == 0)
    return kInitialPacingBudget / static_cast<double>(std::max<std::uint64_t>(srtt, 1));
  return std::max(bandwidth_ * pacing_gain_, kMinPacingRate);
}

void Bbr::update_min_rtt(std::uint64_t now, std::uint64_t sample) {
  const bool stale = now > min_rtt_time_ && now - min_rtt_time_ > kMinRttLifetime;
  if (sample <= min_rtt_ || stale) {
    min_rtt_ = std::max<std::uint64_t>(sample, 1);
    min_rtt_time_ = now;
  }
}

void Bbr::add_lost(std::uint64_t bytes) {
  lost_round_ = lost_round_ > kNone - bytes ? kNone : lost_round_ + bytes;
}

void Bbr::remove_lost(std::uint64_t bytes) {
  lost_round_ = lost_round_ > bytes ? lost_round_ - bytes : 0;
}

}  // namespace wxr
