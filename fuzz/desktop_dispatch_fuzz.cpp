// The command table on the fake platform: arbitrary names, bodies and headers.
// Every invocation is answered at most once, and exactly once when its name is a
// command (only the shell's own slots are kept, so every answer comes at once and
// nothing touches the machine's files or sound server).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_depth.h"
#include "desktop/app.h"
#include "desktop/testing/fake_keystore.h"
#include "desktop/testing/fake_platform.h"

namespace {

using namespace wxr::desktop;

// Takes a length-prefixed piece off the front of the input.
std::string take(const std::uint8_t*& p, std::size_t& n) {
  if (n == 0) return {};
  const std::size_t len = std::min<std::size_t>(*p, n - 1);
  std::string s(reinterpret_cast<const char*>(p + 1), len);
  p += 1 + len;
  n -= 1 + len;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::FakePlatform platform;  // no folders: nothing is written
  static testing::FakeKeyStore keys;
  static const auto app = [] {
    auto a = std::make_shared<App>(platform, keys, ShellOptions{});
    Commands own;
    own.app_close = a->commands.app_close;
    own.notify = a->commands.notify;
    a->commands = std::move(own);
    return a;
  }();

  const std::uint8_t* p = data;
  std::size_t n = size;
  Invocation inv;
  inv.name = take(p, n);
  const std::string body = take(p, n);
  const bool raw = !body.empty() && (body[0] & 1);
  if (raw) {
    inv.body = wxr::Bytes(body.begin() + 1, body.end());
  } else {
    // The shell refuses deeper bodies before any command sees them.
    if (!wxr::json_depth::within(body)) return 0;
    inv.body = nlohmann::json::parse(body, nullptr, false);
  }
  while (n > 0) {
    std::string name = take(p, n);
    inv.headers.emplace_back(std::move(name), take(p, n));
  }
  int answers = 0;
  inv.resolver = std::make_shared<Resolver>([&answers](Answer) { ++answers; });
  auto resolver = inv.resolver;
  const bool known = invoke_handler(app, std::move(inv));
  if (answers > 1 || known != (answers == 1)) __builtin_trap();
  if (resolver->ok(nullptr) == known) __builtin_trap();  // one-shot once answered
  return 0;
}
