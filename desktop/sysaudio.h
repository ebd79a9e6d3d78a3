#pragma once
// Capture of the computer's sound for sharing in a call: every other program's
// output, mixed to mono 32-bit float at 48,000 Hz and sent to the page over the
// "onPcm" channel. The sound server sits behind CaptureBackend; pulse_backend() is
// the libpulse one (pipewire-pulse serves it too).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/commands.h"

namespace wxr::desktop {

inline constexpr std::uint32_t kSysAudioRate = 48'000;

// One channel buffer per element, in order. Frames come from the first non-empty
// buffer; frame i is the sum of sample i of every non-empty buffer long enough to
// hold it, divided by the number of non-empty buffers. Nothing when all are empty.
[[nodiscard]] std::vector<float> mix_buffers(std::span<const std::span<const float>> buffers);
// Interleaved frames of `channels` channels as one buffer per channel (a last,
// partial frame is dropped).
[[nodiscard]] std::vector<std::vector<float>> deinterleave(std::span<const float> frames,
                                                           std::size_t channels);

// Sums the mono sound of several inputs in blocks of 10 ms. A block leaves once
// every input has one buffered or has been silent for 40 ms, so a paused or
// stalled input never holds the others back; a silent input adds zeros. Each input
// keeps at most one second buffered (the oldest is dropped). One thread at a time.
class BlockMixer {
 public:
  static constexpr std::size_t kBlock = kSysAudioRate / 100;
  static constexpr std::uint64_t kSilentUs = 40'000;
  static constexpr std::size_t kMaxBuffered = kSysAudioRate;

  void push(std::uint32_t input, std::span<const float> mono, std::uint64_t now_us);
  void remove(std::uint32_t input);
  // Every block ready at `now_us`, one after another; empty when none is.
  [[nodiscard]] std::vector<float> pull(std::uint64_t now_us);

 private:
  struct Input {
    std::deque<float> samples;
    std::uint64_t last_us = 0;
  };
  bool ready(std::uint64_t now_us) const;
  std::map<std::uint32_t, Input> inputs_;
};

// Receives mixed mono samples on the sound server's thread.
using PcmSink = std::function<void(std::span<const float>)>;

class Capture {
 public:
  virtual ~Capture() = default;
  // Stops delivering; the error text when the server refused. Idempotent.
  virtual std::optional<std::string> stop() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Starts a capture delivering to `sink`; blocks while it connects. Errors:
  // "computer sound needs the sound server ({e})", "no sound output", the
  // server's text.
  virtual std::expected<std::unique_ptr<Capture>, std::string> start(PcmSink sink) = 0;
};

// The libpulse backend. `log` hears notes worth keeping (a fallback to the whole
// output, which then includes this program's own sound).
[[nodiscard]] std::shared_ptr<CaptureBackend> pulse_backend(
    std::function<void(std::string_view)> log = {});

// The shell's capture state: at most one capture at a time.
struct SysAudio {
  std::shared_ptr<CaptureBackend> backend;
  std::mutex m;
  std::unique_ptr<Capture> running;
};

// `sysaudio_start`: starts a capture sending to `channel` and replaces a running
// one (stopped after the new one started); answers 48000.
[[nodiscard]] AsyncResult start_sysaudio(std::shared_ptr<SysAudio> audio,
                                         std::shared_ptr<Channel> channel);
// `sysaudio_stop`: null, or the server's text when stopping failed; idle after.
[[nodiscard]] CommandResult stop_sysaudio(SysAudio& audio);

// Fills `sysaudio_start` and `sysaudio_stop` over one SysAudio on `backend`.
void install_sysaudio(Commands& c, std::shared_ptr<CaptureBackend> backend);

}  // namespace wxr::desktop
