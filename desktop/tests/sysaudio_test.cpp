#include "desktop/sysaudio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include "desktop/tests/fixture.h"

extern char** environ;

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::err_text;

TEST(SysAudioMix, AveragesChannelsByTheFirstBuffer) {
  const std::vector<float> left(1024, 0.5f), right(1024, -0.25f);
  const std::span<const float> two[] = {left, right};
  const auto mixed = mix_buffers(two);
  ASSERT_EQ(mixed.size(), 1024u);
  EXPECT_FLOAT_EQ(mixed[0], 0.125f);

  // A shorter second buffer adds nothing past its end; the divisor stays 2.
  const std::vector<float> shorter(2, 1.0f), longer(4, 1.0f);
  const std::span<const float> uneven[] = {longer, shorter};
  EXPECT_EQ(mix_buffers(uneven), (std::vector<float>{1.0f, 1.0f, 0.5f, 0.5f}));
  // Length follows the first non-empty buffer; empty ones do not divide.
  const std::vector<float> none;
  const std::span<const float> gaps[] = {none, shorter, longer};
  EXPECT_EQ(mix_buffers(gaps), (std::vector<float>{1.0f, 1.0f}));
  const std::span<const float> empty[] = {none, none};
  EXPECT_TRUE(mix_buffers(empty).empty());

  const std::vector<float> inter = {1, 2, 3, 4, 5, 6, 7};
  const auto split = deinterleave(inter, 2);
  EXPECT_EQ(split[0], (std::vector<float>{1, 3, 5}));
  EXPECT_EQ(split[1], (std::vector<float>{2, 4, 6}));
}

TEST(SysAudioMix, BlocksSumInputsAndSilenceNeverStalls) {
  BlockMixer m;
  const std::vector<float> a(BlockMixer::kBlock + 10, 0.25f), b(BlockMixer::kBlock, 0.5f);
  m.push(1, a, 0);
  EXPECT_EQ(m.pull(0).size(), BlockMixer::kBlock);  // one input: its whole blocks
  m.push(1, a, 1000);
  m.push(2, std::span(b).first(100), 1000);
  EXPECT_TRUE(m.pull(1000).empty());  // input 2 is behind, not yet silent
  m.push(2, std::span(b).subspan(100), 2000);
  const auto both = m.pull(2000);
  ASSERT_EQ(both.size(), BlockMixer::kBlock);
  EXPECT_FLOAT_EQ(both[0], 0.75f);

  // Input 2 stops: after 40 ms it counts as silence.
  m.push(1, a, 10'000);
  EXPECT_TRUE(m.pull(10'000 + 30'000).empty());
  const auto alone = m.pull(2000 + BlockMixer::kSilentUs);
  ASSERT_FALSE(alone.empty());
  EXPECT_FLOAT_EQ(alone[0], 0.25f);
  m.remove(1);
  m.remove(2);
  EXPECT_TRUE(m.pull(1'000'000).empty());

  // A lagging input keeps at most a second.
  BlockMixer lag;
  const std::vector<float> lots(3 * kSysAudioRate, 0.1f);
  lag.push(1, lots, 0);
  EXPECT_EQ(lag.pull(0).size(), kSysAudioRate);
}

// A backend whose captures only count.
struct FakeBackend final : CaptureBackend {
  struct FakeCapture final : Capture {
    explicit FakeCapture(int* stops) : stops(stops) {}
    std::optional<std::string> stop() override {
      ++*stops;
      return std::nullopt;
    }
    int* stops;
  };
  std::expected<std::unique_ptr<Capture>, std::string> start(PcmSink sink) override {
    if (fail) return std::unexpected(std::string("no sound output"));
    ++starts;
    last_sink = std::move(sink);
    return std::make_unique<FakeCapture>(&stops);
  }
  bool fail = false;
  int starts = 0;
  int stops = 0;
  PcmSink last_sink;
};

class SysAudioTest : public testing::ShellTest {};

TEST_F(SysAudioTest, StartReplacesStopEndsOnFakeBackend) {
  auto backend = std::make_shared<FakeBackend>();
  install_sysaudio(the_app().commands, backend);
  EXPECT_EQ(answer_of("sysaudio_stop").value, nullptr);  // nothing runs

  const json first = {{"onPcm", {{"__channel", 1}}}};
  const json second = {{"onPcm", {{"__channel", 2}}}};
  EXPECT_EQ(answer_of("sysaudio_start", first).value, 48000);
  EXPECT_EQ(answer_of("sysaudio_start", second).value, 48000);
  EXPECT_EQ(backend->starts, 2);
  EXPECT_EQ(backend->stops, 1);  // the first, once the second ran

  // The running capture sends to the second channel, as little-endian floats.
  const float samples[] = {0.5f, -1.0f};
  backend->last_sink(samples);
  ASSERT_EQ(platform.channels[2]->messages.size(), 1u);
  EXPECT_EQ(platform.channels[2]->messages[0].size(), 8u);
  EXPECT_TRUE(platform.channels[1]->messages.empty());

  backend->fail = true;
  EXPECT_EQ(err_text(answer_of("sysaudio_start", first)), "no sound output");
  EXPECT_EQ(backend->stops, 1);  // a failed start leaves the running one
  EXPECT_EQ(answer_of("sysaudio_stop").value, nullptr);
  EXPECT_EQ(backend->stops, 2);
  EXPECT_EQ(answer_of("sysaudio_stop").value, nullptr);
  EXPECT_EQ(backend->stops, 2);
}

// ---------------------------------------------------------------------------------
// Against a private pulseaudio with a null sink as its default output.

pid_t spawn(std::vector<std::string> args, bool quiet = true) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

struct Collected {
  std::mutex m;
  std::vector<float> samples;
  std::chrono::steady_clock::time_point first, last;
  std::size_t count() {
    std::lock_guard lk(m);
    return samples.size();
  }
  PcmSink sink() {
    return [this](std::span<const float> s) {
      std::lock_guard lk(m);
      const auto now = std::chrono::steady_clock::now();
      if (samples.empty()) first = now;
      last = now;
      samples.insert(samples.end(), s.begin(), s.end());
    };
  }
};

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v pulseaudio >/dev/null && command -v pacat >/dev/null") != 0) {
      GTEST_SKIP() << "pulseaudio and pacat are not installed (pulseaudio, pulseaudio-utils)";
    }
    socket = dir.path / "native";
    testing::write_file(dir.path / "script.pa",
                        "load-module module-null-sink sink_name=wxrtest\n"
                        "set-default-sink wxrtest\n"
                        "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                            socket.string() + "\n");
    setenv("HOME", dir.path.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir.path / "rt").c_str(), 1);
    server = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                    "--disable-shm=yes", "-F", (dir.path / "script.pa").string()});
    for (int i = 0; i < 300 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(socket)) GTEST_SKIP() << "pulseaudio did not start";
    setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    // 3 s of a 440 Hz tone, stereo.
    tone = dir.path / "tone.raw";
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 144'000; ++i) {
      const float s = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * i / 48'000.0f);
      out.write(reinterpret_cast<const char*>(&s), 4).write(reinterpret_cast<const char*>(&s), 4);
    }
  }
  void TearDown() override {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
  }
  std::vector<std::string> pacat() {
    return {"pacat",        "--playback",   "--raw",      "--format=float32le",
            "--rate=48000", "--channels=2", tone.string()};
  }

  testing::TempDir dir;
  std::filesystem::path socket, tone;
  pid_t server = -1;
};

TEST_F(PulseTest, ToneOfOurChildIsLeftOutAnotherProcessArrives) {
  auto backend = pulse_backend();
  // Our child first: the other process is left to play on after the test.
  Collected ours;
  auto mine = backend->start(ours.sink());
  ASSERT_TRUE(mine) << mine.error();
  const pid_t child = spawn(pacat());
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  (void)(*mine)->stop();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  {
    std::lock_guard lk(ours.m);
    for (const float x : ours.samples) ASSERT_LT(std::fabs(x), 0.01f);
  }

  Collected theirs;
  auto capture = backend->start(theirs.sink());
  ASSERT_TRUE(capture) << capture.error();
  // setsid -f leaves pacat to init: not one of ours.
  auto args = pacat();
  args.insert(args.begin(), {"setsid", "-f"});
  const pid_t launcher = spawn(args);
  ASSERT_GT(launcher, 0);
  waitpid(launcher, nullptr, 0);
  // A second of sound from the first sample on; the first may take a while on a
  // loaded machine.
  for (int i = 0; i < 500 && theirs.count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  (void)(*capture)->stop();
  {
    std::lock_guard lk(theirs.m);
    const auto& s = theirs.samples;
    ASSERT_GT(s.size(), 24'000u);
    const double secs = std::chrono::duration<double>(theirs.last - theirs.first).count();
    const double rate = static_cast<double>(s.size()) / secs;
    EXPECT_GT(rate, 48'000 * 0.8);
    EXPECT_LT(rate, 48'000 * 1.25);
    // Frequency from rising zero crossings over the loud part.
    int crossings = 0, loud = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (std::fabs(s[i]) > 0.01f || std::fabs(s[i - 1]) > 0.01f) ++loud;
      if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
    }
    ASSERT_GT(loud, 0);
    const double hz = crossings * 48'000.0 / loud;
    EXPECT_NEAR(hz, 440.0, 15.0);
  }
}

TEST_F(PulseTest, WithoutAServerStartSaysSo) {
  setenv("PULSE_SERVER", ("unix:" + (dir.path / "nothing-here").string()).c_str(), 1);
  Collected c;
  auto r = pulse_backend()->start(c.sink());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("computer sound needs the sound server (")) << r.error();
}

}  // namespace
}  // namespace wxr::desktop
