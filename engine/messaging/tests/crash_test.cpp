// A child process writes records and reports each acknowledged write; it is
// killed with SIGKILL at a random moment, over and over. After every kill the
// store must reopen with every acknowledged write readable, nothing corrupt and
// no rollback reported.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/shred.h"
#include "store/tests/temp_dir.h"

namespace wxr {
namespace {

constexpr std::size_t kLogKeys = 16;
constexpr std::size_t kKeys = 20;  // the last four are ordinary keys
#ifdef WXR_SANITIZE
constexpr int kRounds = 8;
#else
constexpr int kRounds = 16;
#endif

std::string key_of(std::uint64_t seq) {
  const std::size_t k = seq % kKeys;
  if (k < kLogKeys) return "log/" + std::string(32, 'a' + static_cast<char>(k)) + "/m";
  return "contact/" + std::to_string(k);
}

Bytes value_of(std::uint64_t seq) {
  std::string v = "seq=" + std::to_string(seq) + ";";
  v.resize(300, static_cast<char>('A' + seq % 26));
  return Bytes(v.begin(), v.end());
}

std::optional<std::uint64_t> seq_in(const Bytes& v) {
  const std::string s(v.begin(), v.end());
  const auto semi = s.find(';');
  if (!s.starts_with("seq=") || semi == std::string::npos) return std::nullopt;
  const std::uint64_t seq = std::stoull(s.substr(4, semi - 4));
  if (value_of(seq) != v) return std::nullopt;
  return seq;
}

Secret<32> test_key() {
  ByteArray<32> k;
  k.fill(0x61);
  return Secret<32>(k);
}

std::unique_ptr<ShredStore> open_store(const std::string& dir) {
  auto fs = FileStore::open_with_counter(dir, test_key(), FileStore::counter_path_for(dir));
  if (!fs) return nullptr;
  return std::make_unique<ShredStore>(std::move(*fs));
}

// The child: writes seq, seq+1, ... and acknowledges each on fd, until killed.
[[noreturn]] void writer(const std::string& dir, std::uint64_t seq, int fd) {
  auto s = open_store(dir);
  if (!s) ::_exit(2);
  for (;; ++seq) {
    if (!s->put(key_of(seq), value_of(seq))) ::_exit(3);
    if (::write(fd, &seq, sizeof seq) != sizeof seq) ::_exit(4);
    if (seq % 7 == 0) (void)s->sync();
  }
}

TEST(StoreCrash, KilledWriterLosesNothingAcknowledged) {
  testing::TempDir tmp;
  const std::string dir = tmp.sub("data");
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::vector<std::optional<std::uint64_t>> last(kKeys);  // newest known value per key
  std::uint64_t next = 0;
  std::size_t total_acks = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(dir, next, fds[1]);
    }
    ::close(fds[1]);

    std::vector<std::uint64_t> acks;
    auto read_acks = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      std::uint64_t buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return false;
      acks.insert(acks.end(), buf, buf + n / 8);
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 80)(rng));
    while (std::chrono::steady_clock::now() < deadline) (void)read_acks(1);
    // A loaded machine may not schedule the writer within the random window; every
    // other round waits for its first acknowledged write so the test always checks
    // real data, while the rest still kill the writer at any point, opening included.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (round % 2 == 1 && acks.empty() && std::chrono::steady_clock::now() < patience) {
      (void)read_acks(10);
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    while (read_acks(0)) {
    }
    ::close(fds[0]);
    total_acks += acks.size();

    for (std::uint64_t a : acks) last[a % kKeys] = a;
    // At most one write was under way, unacknowledged: the one after the last ack.
    const std::uint64_t in_flight = acks.empty() ? next : acks.back() + 1;
    auto s = open_store(dir);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->rollback_detected());
    for (std::size_t k = 0; k < kKeys; ++k) {
      SCOPED_TRACE(key_of(k));
      const std::optional<Bytes> v = s->get(key_of(k));
      if (!last[k] && in_flight % kKeys != k) {
        EXPECT_EQ(v, std::nullopt);
        continue;
      }
      if (!v) {
        EXPECT_TRUE(!last[k]) << "acknowledged write " << *last[k] << " lost";
        continue;
      }
      const std::optional<std::uint64_t> seq = seq_in(*v);
      ASSERT_TRUE(seq) << "corrupt value";
      EXPECT_TRUE((last[k] && *seq == *last[k]) || *seq == in_flight)
          << "read " << *seq << ", acknowledged " << (last[k] ? *last[k] : 0);
      last[k] = seq;
    }
    next = in_flight + 1;
  }
  EXPECT_GE(total_acks, static_cast<std::size_t>(kRounds / 2));
}

}  // namespace
}  // namespace wxr
