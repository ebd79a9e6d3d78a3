#pragma once
// Files of seeded random bytes for file-transfer tests and benchmarks, written in
// blocks so that large ones never sit in memory.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace wxr::client::testing {

inline void write_random_file(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 14);
  for (std::uint64_t done = 0; done < size;) {
    for (std::uint64_t& w : block) w = rng();
    const auto n =
        static_cast<std::streamsize>(std::min<std::uint64_t>(size - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += static_cast<std::uint64_t>(n);
  }
}

}  // namespace wxr::client::testing
