#include "transport/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/clock.h"
#include "runtime/tests/wait.h"

namespace wxr::udp {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;

using wxr::testing::eventually;

struct FakeClient {
  struct Run {
    int id;
    std::uint64_t given_now;
    std::uint64_t seen_now;  // the clock read inside the job
  };
  std::vector<Run> runs;
  int value = 0;
};

using Rx = runtime::Receiver<Job<FakeClient>>;

// Stands in for the network task: the only owner of the client, running each job
// with the engine time read just before it; ends when every poster is gone, or
// after `limit` jobs (dropping whatever is still queued).
Task<void> fake_net_task(Rx rx, std::shared_ptr<FakeClient> client,
                         std::shared_ptr<std::atomic<bool>> ended, int limit) {
  int n = 0;
  while (auto job = co_await rx.recv()) {
    (*job)(*client, now_us());
    if (++n == limit) break;
  }
  rx.close();
  *ended = true;
}

struct Fixture {
  Runtime rt;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  Poster<FakeClient> poster;
  std::optional<Rx> rx;

  Fixture() {
    auto [p, r] = make_job_channel<FakeClient>(runtime::Notify(rt.executor()));
    poster = std::move(p);
    rx.emplace(std::move(r));
  }
  void start(int limit = -1) { rt.spawn(fake_net_task(std::move(*rx), client, ended, limit)); }
  UdpHandle<FakeClient> handle() const { return {*SocketAddr::parse("[::]:5000"), poster, {}}; }
};

TEST(Jobs, RunInPostingOrderEachWithItsOwnNow) {
  Fixture f;
  f.start();
  constexpr int kJobs = 1000;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(f.poster.post([i](FakeClient& c, std::uint64_t now) {
      c.runs.push_back({i, now, now_us()});
    }));
  }
  // A blocking call queued after them sees all of their effects.
  auto runs = call_blocking(f.poster, [](FakeClient& c, std::uint64_t) { return c.runs; });
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    const auto& r = (*runs)[i];
    EXPECT_EQ(r.id, i);
    EXPECT_LE(r.given_now, r.seen_now);
    if (i > 0) {
      EXPECT_GE(r.given_now, (*runs)[i - 1].seen_now);  // read anew for each job
    }
  }

  ASSERT_TRUE(call_blocking(f.poster, [](FakeClient& c, std::uint64_t) { c.value = 5; }));
  EXPECT_EQ(call_blocking(f.poster, [](FakeClient& c, std::uint64_t) { return c.value; }), 5);

  auto via_handle =
      f.rt.block_on(f.handle().call([](FakeClient& c, std::uint64_t) { return c.value * 2; }));
  EXPECT_EQ(*via_handle, 10);
  auto unit = f.rt.block_on(f.handle().call([](FakeClient& c, std::uint64_t) { c.value = 1; }));
  EXPECT_TRUE(*unit);
  EXPECT_EQ(f.client->value, 1);
}

TEST(Jobs, AfterTheTaskEndedPostFailsAndDropsTheJob) {
  Fixture f;
  f.start(1);
  ASSERT_TRUE(f.poster.post([](FakeClient&, std::uint64_t) {}));
  ASSERT_TRUE(eventually([&] { return f.ended->load(); }));

  auto owned = std::make_shared<int>(1);
  EXPECT_FALSE(f.poster.post([owned](FakeClient&, std::uint64_t) {}));
  EXPECT_EQ(owned.use_count(), 1);  // dropped unrun, with what it owned

  auto blocking = call_blocking(f.poster, [](FakeClient&, std::uint64_t) { return 1; });
  ASSERT_FALSE(blocking);
  EXPECT_EQ(job_error_text(blocking.error()), "engine task stopped");

  auto async = f.rt.block_on(f.handle().call([](FakeClient&, std::uint64_t) { return 1; }));
  ASSERT_FALSE(*async);
  EXPECT_EQ(job_error_text(async->error()), "client task alive");
}

TEST(Jobs, AJobQueuedBeforeTheEndIsNeverRunAndItsWaiterSeesTheReplyClosed) {
  Fixture f;
  std::atomic<bool> late_ran{false};
  ASSERT_TRUE(f.poster.post([](FakeClient&, std::uint64_t) {}));  // the last job it runs

  std::optional<std::expected<int, JobError>> blocking;
  std::thread waiter([&] {
    // The queued job owns a poster of its own channel: dropping it must not deadlock.
    blocking = call_blocking(f.poster, [&late_ran, p = f.poster](FakeClient&, std::uint64_t) {
      late_ran = true;
      return 1;
    });
  });
  auto async = std::make_shared<std::optional<std::expected<int, JobError>>>();
  auto async_done = std::make_shared<std::atomic<bool>>(false);
  f.rt.spawn([](UdpHandle<FakeClient> h, std::atomic<bool>& ran,
                std::shared_ptr<std::optional<std::expected<int, JobError>>> out,
                std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    *out = co_await h.call([&ran](FakeClient&, std::uint64_t) {
      ran = true;
      return 2;
    });
    *done = true;
  }(f.handle(), late_ran, async, async_done));
  ASSERT_TRUE(eventually([&] { return f.rx->size() == 3; }));

  f.start(1);
  waiter.join();
  ASSERT_TRUE(eventually([&] { return f.ended->load() && async_done->load(); }));
  EXPECT_FALSE(late_ran);
  ASSERT_FALSE(*blocking);
  EXPECT_EQ(job_error_text(blocking->error()), "engine task alive: reply channel closed");
  ASSERT_FALSE(**async);
  EXPECT_EQ(job_error_text((*async)->error()), "client task alive");
}

TEST(Jobs, ABlockingCallFromTheWorkerIsRefused) {
  Fixture f;
  f.start();
  auto r = call_blocking(f.poster, [p = f.poster](FakeClient&, std::uint64_t) {
    // Inside a job, on the worker: waiting here would wait on itself forever.
    auto inner = call_blocking(p, [](FakeClient&, std::uint64_t) { return 1; });
    return inner ? std::string("ran") : std::string(job_error_text(inner.error()));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "blocking call from the engine runtime thread");
  // And the refused call queued nothing: the next job is the next to run.
  EXPECT_TRUE(call_blocking(f.poster, [](FakeClient& c, std::uint64_t) { return c.runs.empty(); }));
}

TEST(NetCmd, KindsFromText) {
  EXPECT_EQ(NetCmd::from_kind("bind", 7).kind, NetCmd::Kind::Bind);
  EXPECT_EQ(NetCmd::from_kind("lost", 7).kind, NetCmd::Kind::Lost);
  EXPECT_EQ(NetCmd::from_kind("wifi", 7).kind, NetCmd::Kind::Switch);
  EXPECT_EQ(NetCmd::from_kind("", 9).handle, 9u);
}

}  // namespace
}  // namespace wxr::udp
