// The shell's file and sound work: the PDF page scan over 64 MiB, a 256 MiB stage
// that cannot link (copied) next to a plain std::filesystem::copy_file, the SVG of
// the largest QR code, and the computer-sound mixing per second of sound with one
// and four programs playing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/app.h"
#include "desktop/previews.h"
#include "desktop/recovery.h"
#include "desktop/sysaudio.h"
#include "desktop/testing/fake_keystore.h"
#include "desktop/testing/fake_platform.h"

namespace {

using namespace wxr::desktop;

void BM_PdfPages64MiB(benchmark::State& state) {
  // Page markers every 4 KiB among filler.
  std::string data(kPdfReadMax, 'x');
  for (std::size_t i = 0; i + 16 < data.size(); i += 4096) data.replace(i, 12, "/Type /Page\n");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  for (auto _ : state) benchmark::DoNotOptimize(count_pdf_pages({bytes, data.size()}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_PdfPages64MiB)->Unit(benchmark::kMillisecond);

struct StageFixture {
  StageFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wxr-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    platform = std::make_unique<testing::FakePlatform>(root);
    app = std::make_shared<App>(*platform, keys, ShellOptions{});
    source = root / "given" / "movie.mp4";
    std::filesystem::create_directories(source.parent_path());
    std::ofstream out(source, std::ios::binary);
    const std::string mib(1 << 20, 'm');
    for (int i = 0; i < 256; ++i) out << mib;
    out.close();
    grant(*app, source);
  }
  ~StageFixture() {
    app->shutdown();
    std::filesystem::remove_all(root);
  }
  std::filesystem::path root, source;
  std::unique_ptr<testing::FakePlatform> platform;
  testing::FakeKeyStore keys;
  std::shared_ptr<App> app;
};

void BM_Stage256MiBCopied(benchmark::State& state) {
  StageFixture f;
  const LinkFn cross = [](const char*, const char*) { return EXDEV; };
  int n = 0;
  for (auto _ : state) {
    // A new hash each time: nothing is reused.
    const std::string hash = std::string(48, 'a') + std::to_string(1'000'000'000'000'000 + n++);
    auto r = stage_preview(page_files(*f.app), f.source.string(), hash, cross);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    std::filesystem::remove(*r);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 28);
}
BENCHMARK(BM_Stage256MiBCopied)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_CopyFile256MiB(benchmark::State& state) {
  StageFixture f;
  const auto dest = f.root / "copy.mp4";
  for (auto _ : state) {
    std::filesystem::copy_file(f.source, dest, std::filesystem::copy_options::overwrite_existing);
    state.PauseTiming();
    std::filesystem::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 28);
}
BENCHMARK(BM_CopyFile256MiB)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_QrSvgLargest(benchmark::State& state) {
  const std::string text(2331, 'q');
  for (auto _ : state) {
    auto code = qr_encode(text);
    benchmark::DoNotOptimize(qr_svg_text(*code));
  }
}
BENCHMARK(BM_QrSvgLargest)->Unit(benchmark::kMillisecond);

// One second of stereo sound from each of `inputs` programs, in 10 ms buffers, as
// the capture handles it: split, mixed to mono, summed in blocks.
void BM_SysAudioSecond(benchmark::State& state) {
  const auto inputs = static_cast<std::uint32_t>(state.range(0));
  std::vector<float> buffer(BlockMixer::kBlock * 2);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::sin(0.01f * i);
  for (auto _ : state) {
    BlockMixer mixer;
    std::size_t out = 0;
    for (std::uint64_t t = 0; t < 100; ++t) {
      for (std::uint32_t in = 0; in < inputs; ++in) {
        const auto channels = deinterleave(buffer, 2);
        const std::span<const float> views[] = {channels[0], channels[1]};
        mixer.push(in, mix_buffers(views), t * 10'000);
      }
      out += mixer.pull(t * 10'000).size();
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SysAudioSecond)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
