#pragma once
// What the engine tests share: scratch directories, a fixed store key, engines that
// contact no STUN server, and failure collection inside a namespace child (where
// GoogleTest assertions cannot report to the parent).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "api/engine.h"

namespace wxr::api::testing {

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wxr-api-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  [[nodiscard]] std::string sub(const std::string& name) const { return path + "/" + name; }
};

inline Bytes test_key() { return Bytes(32, 0x5a); }

inline EngineOptions quiet() {
  EngineOptions o;
  o.net.stun.servers.clear();
  return o;
}

inline std::expected<std::shared_ptr<Engine>, EngineError> start(const std::string& dir,
                                                                 const std::string& config = "") {
  return Engine::create(dir, test_key(), config, quiet());
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Failures gathered inside a namespace child; "" when all held.
struct Fails {
  std::string out;
  template <class A, class B>
  void eq(const A& got, const B& want, const std::string& what) {
    if (!(got == want)) {
      out += what + ": got " + ::testing::PrintToString(got) + ", want " +
             ::testing::PrintToString(want) + "; ";
    }
  }
  void expect(bool ok, const std::string& what) {
    if (!ok) out += what + "; ";
  }
};

}  // namespace wxr::api::testing
