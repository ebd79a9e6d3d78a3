// The engine's file inspections and transfers: scan_markers over a 1 GiB file with
// its peak memory, beside a plain sequential read of the same cached file;
// decode_qr of a 4,000 x 3,000 picture split into its steps, beside zbarimg on the
// same file; and 100 MiB between two engines through "file.share" and
// "file.download". Engines run in a namespace of the process's own; without root
// that benchmark is skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/markers.h"
#include "api/qr_decode.h"
#include "api/testing/engine_peers.h"
#include "api/testing/qr_pictures.h"
#include "bench_engine.h"
#include "client/testing/random_file.h"

namespace {

using namespace wxr;
using namespace wxr::api;
using Clock = std::chrono::steady_clock;
namespace pics = wxr::api::testing;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1024 * kMiB;

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Restarts the peak-resident figure at the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void read_plain(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(kMarkerReadSize);
  while (::read(fd, buf.data(), buf.size()) > 0) benchmark::ClobberMemory();
  ::close(fd);
}

void BM_ScanMarkers1GiB(benchmark::State& state) {
  wxr::bench::Profile dir;
  const std::string path = dir.dir + "/big.bin";
  client::testing::write_random_file(path, kGiB, 0x5ca4);
  read_plain(path);  // into the page cache
  std::vector<double> scan_mb_s, read_mb_s, peak_mib;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      read_mb_s.push_back(kGiB / 1e6 / seconds_of([&] { read_plain(path); }));
      const std::uint64_t rss = status_kib("VmRSS");
      reset_peak();
      bool ok = false;
      scan_mb_s.push_back(kGiB / 1e6 / seconds_of([&] { ok = scan_markers(path).has_value(); }));
      peak_mib.push_back(static_cast<double>(status_kib("VmHWM") - rss) / 1024.0);
      if (!ok) state.SkipWithError("the scan failed");
    }
  }
  state.counters["scan_MB_s"] = median(scan_mb_s);
  state.counters["read_MB_s"] = median(read_mb_s);
  state.counters["scan_peak_growth_MiB"] = *std::max_element(peak_mib.begin(), peak_mib.end());
  state.counters["scan_buffer_MiB"] =
      static_cast<double>(kMarkerCarry + kMarkerReadSize) / static_cast<double>(kMiB);
}
BENCHMARK(BM_ScanMarkers1GiB)->Iterations(1)->Unit(benchmark::kSecond);

// scan_markers over 16 MiB of ZIP local headers laid end to end, each naming an
// entry of range(0) bytes that runs over the headers after it: the scan looks at
// every header, so its cost must not grow with the names' lengths.
void BM_ScanMarkersZipHeaders16MiB(benchmark::State& state) {
  wxr::bench::Profile dir;
  const std::string path = dir.dir + "/headers.zip";
  const auto name_len = static_cast<std::size_t>(state.range(0));
  std::string header("PK\x03\x04", 4);
  header += std::string(22, '\0');
  header += static_cast<char>(name_len & 0xff);
  header += static_cast<char>(name_len >> 8);
  header += std::string(2, '\0');
  {
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t written = 0; written < 16 * kMiB; written += header.size()) out << header;
  }
  read_plain(path);
  std::vector<double> seconds;
  for (auto _ : state) {
    bool ok = false;
    seconds.push_back(seconds_of([&] { ok = scan_markers(path).has_value(); }));
    if (!ok) state.SkipWithError("the scan failed");
  }
  state.counters["scan_s"] = median(seconds);
}
BENCHMARK(BM_ScanMarkersZipHeaders16MiB)
    ->Arg(64)
    ->Arg(2048)
    ->Arg(65535)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// decode_qr's steps on the 4,000 x 3,000 picture as PNG (0) or JPEG (1).
void BM_DecodeQrSteps(benchmark::State& state) {
  const bool jpeg = state.range(0) != 0;
  wxr::bench::Profile dir;
  const std::string path = dir.dir + (jpeg ? "/code.jpg" : "/code.png");
  const std::string text = "wexmor-recovery:1:abandon ability able about above absent";
  const Picture canvas = pics::as_rgb(pics::qr_canvas(text, 4000, 3000, 40));
  if (!(jpeg ? pics::write_jpeg(path, canvas) : pics::write_png(path, canvas))) {
    state.SkipWithError("cannot write the picture");
    return;
  }
  std::vector<double> decode, gray, resize, scan, whole, zbarimg;
  const std::string zbar_cmd = "zbarimg -q --raw " + path + " >/dev/null 2>&1";
  const bool have_zbarimg = std::system("command -v zbarimg >/dev/null 2>&1") == 0;
  for (auto _ : state) {
    std::optional<Picture> pic;
    decode.push_back(seconds_of([&] {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      pic = decode_picture(f, jpeg ? PictureFormat::Jpeg : PictureFormat::Png);
      std::fclose(f);
    }));
    if (!pic) {
      state.SkipWithError("the picture did not decode");
      return;
    }
    Picture g, small;
    gray.push_back(seconds_of([&] { g = to_gray(std::move(*pic)); }));
    resize.push_back(seconds_of([&] { small = fit_for_qr(std::move(g)); }));
    std::optional<std::string> got;
    scan.push_back(seconds_of([&] { got = scan_qr(small); }));
    if (got != text) state.SkipWithError("the code did not decode");
    whole.push_back(seconds_of([&] { benchmark::DoNotOptimize(decode_qr(path)); }));
    if (have_zbarimg) zbarimg.push_back(seconds_of([&] { (void)!std::system(zbar_cmd.c_str()); }));
  }
  state.counters["decode_ms"] = median(decode) * 1e3;
  state.counters["gray_ms"] = median(gray) * 1e3;
  state.counters["resize_ms"] = median(resize) * 1e3;
  state.counters["scan_ms"] = median(scan) * 1e3;
  state.counters["decode_qr_ms"] = median(whole) * 1e3;
  if (have_zbarimg) state.counters["zbarimg_ms"] = median(zbarimg) * 1e3;
}
BENCHMARK(BM_DecodeQrSteps)
    ->ArgName("jpeg")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// 100 MiB from one engine to another over loopback UDP, request to "fileComplete".
void BM_EngineTransfer100MiB(benchmark::State& state) {
  if (!wxr::bench::private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  pics::Peer a, b;
  for (pics::Peer* p : {&a, &b}) {
    if (const std::string e = p->start(); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
  }
  if (!pics::connect(a, b, 0x62)) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string src = a.dir.sub("shared.bin");
  client::testing::write_random_file(src, 100 * kMiB, 0x100);
  std::vector<double> mib_s;
  int round = 0;
  for (auto _ : state) {
    const Json shared = a.ask("file.share", {{"path", src}});
    if (!shared.is_object()) {
      state.SkipWithError("the share failed");
      return;
    }
    const std::string dst = b.dir.sub("fetched" + std::to_string(round++));
    bool done = false;
    mib_s.push_back(100.0 / seconds_of([&] {
                      const Json started = b.ask(
                          "file.download",
                          {{"manifest", shared["manifest"]}, {"dest", dst}, {"from", {a.hex}}});
                      done = started.is_object() && b.saw("fileComplete", "file", shared["file"],
                                                          std::chrono::seconds(120));
                    }));
    std::remove(dst.c_str());
    if (!done) {
      state.SkipWithError("the transfer stalled");
      return;
    }
  }
  state.counters["engine_MiB_s"] = median(mib_s);
}
BENCHMARK(BM_EngineTransfer100MiB)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
