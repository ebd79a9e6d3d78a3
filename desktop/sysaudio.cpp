#include "desktop/sysaudio.h"

#include <algorithm>
#include <cstring>

#include "desktop/off_rt.h"

namespace wxr::desktop {

std::vector<float> mix_buffers(std::span<const std::span<const float>> buffers) {
  std::size_t taken = 0;
  std::size_t frames = 0;
  for (const auto& b : buffers) {
    if (b.empty()) continue;
    if (taken++ == 0) frames = b.size();
  }
  std::vector<float> out(frames, 0.0f);
  if (taken == 0) return out;
  for (const auto& b : buffers) {
    const std::size_t n = std::min(frames, b.size());
    for (std::size_t i = 0; i < n; ++i) out[i] += b[i];
  }
  const float divisor = static_cast<float>(taken);
  for (float& s : out) s /= divisor;
  return out;
}

std::vector<std::vector<float>> deinterleave(std::span<const float> frames, std::size_t channels) {
  std::vector<std::vector<float>> out(channels);
  if (channels == 0) return out;
  const std::size_t n = frames.size() / channels;
  for (auto& c : out) c.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < channels; ++c) out[c][i] = frames[i * channels + c];
  }
  return out;
}

void BlockMixer::push(std::uint32_t input, std::span<const float> mono, std::uint64_t now_us) {
  Input& in = inputs_[input];
  in.last_us = now_us;
  in.samples.insert(in.samples.end(), mono.begin(), mono.end());
  if (in.samples.size() > kMaxBuffered) {
    in.samples.erase(
        in.samples.begin(),
        in.samples.begin() + static_cast<std::ptrdiff_t>(in.samples.size() - kMaxBuffered));
  }
}

void BlockMixer::remove(std::uint32_t input) { inputs_.erase(input); }

bool BlockMixer::ready(std::uint64_t now_us) const {
  bool any_full = false;
  for (const auto& [id, in] : inputs_) {
    const bool full = in.samples.size() >= kBlock;
    const bool silent = now_us >= in.last_us + kSilentUs;
    if (!full && !silent) return false;
    any_full = any_full || full;
  }
  return any_full;
}

std::vector<float> BlockMixer::pull(std::uint64_t now_us) {
  std::vector<float> out;
  while (ready(now_us)) {
    const std::size_t at = out.size();
    out.resize(at + kBlock, 0.0f);
    for (auto& [id, in] : inputs_) {
      const std::size_t n = std::min(kBlock, in.samples.size());
      for (std::size_t i = 0; i < n; ++i) out[at + i] += in.samples[i];
      in.samples.erase(in.samples.begin(), in.samples.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return out;
}

namespace {

PcmSink channel_sink(std::shared_ptr<Channel> channel) {
  return [channel](std::span<const float> samples) {
    // Little-endian floats: the machine's own order on every target we build for.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    (void)channel->send(ByteView(bytes, samples.size() * sizeof(float)));
  };
}

// Not a coroutine: g++ 12 mangles lambdas that capture a coroutine's parameters.
auto start_job(std::shared_ptr<CaptureBackend> backend, std::shared_ptr<Channel> channel) {
  return off_rt([backend, channel] { return backend->start(channel_sink(channel)); });
}

}  // namespace

AsyncResult start_sysaudio(std::shared_ptr<SysAudio> audio, std::shared_ptr<Channel> channel) {
  auto started = co_await start_job(audio->backend, std::move(channel));
  if (!started) co_return std::unexpected(started.error());
  if (!*started) co_return std::unexpected(started->error());
  std::unique_ptr<Capture> old;
  {
    std::lock_guard lk(audio->m);
    old = std::exchange(audio->running, std::move(**started));
  }
  if (old) (void)old->stop();
  co_return kSysAudioRate;
}

CommandResult stop_sysaudio(SysAudio& audio) {
  std::unique_ptr<Capture> running;
  {
    std::lock_guard lk(audio.m);
    running = std::move(audio.running);
  }
  if (!running) return nullptr;
  if (auto e = running->stop()) return std::unexpected(std::move(*e));
  return nullptr;
}

void install_sysaudio(Commands& c, std::shared_ptr<CaptureBackend> backend) {
  auto audio = std::make_shared<SysAudio>();
  audio->backend = std::move(backend);
  c.sysaudio_start = [audio](AppPtr, std::shared_ptr<Channel> channel) {
    return start_sysaudio(audio, std::move(channel));
  };
  c.sysaudio_stop = [audio](const AppPtr&) { return stop_sysaudio(*audio); };
}

}  // namespace wxr::desktop
