#pragma once
// Small helpers of the rendezvous and Mainline tests.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "client/client.h"

namespace wxr::client::test {

inline Secret<32> secret_of(std::uint8_t b) {
  Secret<32> s;
  for (auto& x : s.span()) x = b;
  return s;
}

// The value after " key=" in a diagnostics line; empty when absent.
inline std::string diag_value(const std::string& line, std::string_view key) {
  const std::string k = " " + std::string(key) + "=";
  const std::string padded = " " + line;
  const std::size_t at = padded.find(k);
  if (at == std::string::npos) return {};
  const std::size_t from = at + k.size();
  return padded.substr(from, padded.find(' ', from) - from);
}

// The events of one kind still queued in the client, oldest first.
template <class T>
std::vector<T> queued(const Client& c) {
  std::vector<T> out;
  for (const ClientEvent& e : c.events()) {
    if (const T* t = std::get_if<T>(&e.v)) out.push_back(*t);
  }
  return out;
}

}  // namespace wxr::client::test
