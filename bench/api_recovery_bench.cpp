// Recovery words: decoding one phrase from the text a user types or scans, in
// each language and as QR text (the limiter's check runs exactly this).
#include <benchmark/benchmark.h>

#include "api/rkwords.h"

namespace {

namespace rk = wxr::rkwords;

std::string phrase(std::size_t lang, bool as_qr) {
  wxr::Secret<32> key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const rk::Phrase p = rk::encode(key, lang);
  if (as_qr) return rk::qr(p);
  std::string out;
  for (std::string_view w : p) (out += w) += ' ';
  return out;
}

void BM_DecodeDetail(benchmark::State& state) {
  const std::size_t lang = static_cast<std::size_t>(state.range(0));
  const std::string text = phrase(lang, state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(rk::decode_detail(text));
}
// Indonesian is tried first; an English phrase leaves it at its first unknown word.
BENCHMARK(BM_DecodeDetail)
    ->ArgNames({"lang", "qr"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
