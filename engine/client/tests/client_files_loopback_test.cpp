// A 100 MiB file between two client engines over real UDP sockets on 127.0.0.1,
// each driven by its own network task; nothing leaves the loopback network.
#include <gtest/gtest.h>

#include <fstream>

#include "client/testing/random_file.h"
#include "client/tests/client_loopback.h"
#include "keys/blake3.h"

namespace wxr::client::test {
namespace {

#if defined(WXR_SANITIZE) || !defined(NDEBUG)
// The sanitizer build moves the same path at a fraction of the speed.
constexpr std::uint64_t kFileSize = 8ull << 20;
#else
constexpr std::uint64_t kFileSize = 100ull << 20;
#endif

ByteArray<32> file_hash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  blake3::Hasher h;
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    h.update(ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()),
                      static_cast<std::size_t>(in.gcount())));
  }
  return h.finalize();
}

TEST(ClientFilesLoopback, LargeFileArrivesWhole) {
  Device a, b;
  connect_pair(a, b, ByteArray<32>{0x77, 0x02});

  const std::string src = a.dir.sub("shared.bin");
  const std::string dst = b.dir.sub("fetched.bin");
  testing::write_random_file(src, kFileSize, 0xf11e);
  const auto man = testing::share_on(*a.engine, src);
  ASSERT_TRUE(man);
  const Id32 from = a.id;
  const auto started = b.engine->call([&](CheckedClient& c, std::uint64_t now) {
    const bool ok = c.files().download_to(*man, dst, {from}).has_value();
    c.files().schedule_downloads(now);
    return ok;
  });
  ASSERT_TRUE(started);
  const auto done = b.engine->next_event(
      [&](const ClientEvent& e) { return std::holds_alternative<ClientEvent::FileComplete>(e.v); },
      std::chrono::seconds(120));
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<ClientEvent::FileComplete>(done->v).file, man->id());
  EXPECT_FALSE(b.engine->next_event(
      [&](const ClientEvent& e) { return std::holds_alternative<ClientEvent::FileComplete>(e.v); },
      std::chrono::milliseconds(300)));
  EXPECT_EQ(file_hash(dst), file_hash(src));
  EXPECT_TRUE(a.guard->taken().empty());
  EXPECT_TRUE(b.guard->taken().empty());
}

}  // namespace
}  // namespace wxr::client::test
