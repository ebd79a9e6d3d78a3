#pragma once
// What the two fuzz drivers share: reading the named files and folders, and handing
// one input to the target in a buffer of exactly its size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace wxr::fuzzing {

struct NamedInput {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Every regular file under each path (a file or a folder), in name order so that a run
// over a folder is the same run on every machine. Paths that do not exist are skipped.
inline std::vector<NamedInput> read_inputs(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    if (fs::is_directory(p)) {
      std::vector<fs::path> inside;
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) inside.push_back(e.path());
      }
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else if (fs::is_regular_file(p)) {
      files.emplace_back(p);
    }
  }
  std::vector<NamedInput> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.push_back({f.string(), std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                                         std::istreambuf_iterator<char>())});
  }
  return out;
}

// A heap copy of exactly size bytes, so that AddressSanitizer reports a read one byte
// past the input (a vector's spare capacity would hide it).
inline int run_exact(const std::uint8_t* data, std::size_t size) {
  const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (size != 0) std::memcpy(copy.get(), data, size);
  return LLVMFuzzerTestOneInput(copy.get(), size);
}

}  // namespace wxr::fuzzing
