#pragma once
// Helpers shared by the configuration tests: the files of a folder as the embedder must
// see them, and the shell's openssl for an independent digest.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace wxr::config::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "/rel/path" -> contents, for every file below `root`; empty when `root` is missing.
inline std::map<std::string, Bytes> folder_files(const std::filesystem::path& root) {
  std::map<std::string, Bytes> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out["/" + std::filesystem::relative(e.path(), root).generic_string()] = read_bytes(e.path());
  }
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Output of a shell command, trailing newline removed.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The hash source of a file as `openssl dgst -sha256 -binary | base64` gives it.
inline std::string openssl_hash_source(const std::filesystem::path& file) {
  return "'sha256-" +
         run("openssl dgst -sha256 -binary < " + shell_quote(file.string()) + " | base64") + "'";
}

inline bool is_script(const std::string& path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

}  // namespace wxr::config::testing
