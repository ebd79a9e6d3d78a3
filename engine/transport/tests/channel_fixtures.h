#pragma once
// The secure-channel fixtures: bytes computed by tests/tools/make_channel_fixtures.mjs
// on other libraries than the engine's, checked in as "name hex" lines.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::testing {

inline Bytes from_hex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class ChannelFixtures {
 public:
  static const ChannelFixtures& get() {
    static const ChannelFixtures f;
    return f;
  }
  // The named bytes; fails the test (and gives empty bytes) when the name is missing.
  Bytes operator[](const std::string& name) const {
    auto it = values_.find(name);
    EXPECT_NE(it, values_.end()) << "fixture " << name;
    return it == values_.end() ? Bytes{} : it->second;
  }
  template <std::size_t N>
  Secret<N> secret(const std::string& name) const {
    Bytes b = (*this)[name];
    EXPECT_EQ(b.size(), N) << name;
    return Secret<N>::from(b);
  }

 private:
  ChannelFixtures() {
    std::ifstream in(std::string(WXR_SOURCE_DIR) +
                     "/engine/transport/tests/data/channel_fixtures.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string name, hex;
      ls >> name >> hex;
      values_[name] = from_hex(hex);
    }
  }
  std::map<std::string, Bytes> values_;
};

}  // namespace wxr::testing
