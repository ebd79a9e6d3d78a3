#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/tests/wait.h"

namespace wxr::runtime {
namespace {

using namespace std::chrono_literals;

using wxr::testing::eventually;

TEST(Runtime, OneWorkerNamedWxrRefusesBlockingOnItself) {
  Runtime rt;
  auto name = rt.run([] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  });
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "wxr");
  EXPECT_FALSE(on_runtime_thread());

  auto ids = rt.run([] { return std::this_thread::get_id(); });
  EXPECT_EQ(*ids, rt.worker_id());

  // A blocking call from the worker would wait on itself forever: it is refused.
  auto nested = rt.run([&rt] {
    auto inner = rt.run([] { return 1; });
    return inner ? 0 : static_cast<int>(inner.error()) + 100;
  });
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, static_cast<int>(RuntimeError::InRuntime) + 100);
}

TEST(Runtime, ShutdownDestroysUnfinishedTasks) {
  auto owned = std::make_shared<int>(7);
  {
    Runtime rt;
    Notify never(rt.executor());
    rt.spawn(
        [](std::shared_ptr<int> keep, Notify n) -> Task<void> { co_await n.wait(); }(owned, never));
    ASSERT_TRUE(eventually([&] { return owned.use_count() == 2; }));
  }
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(Runtime, BlockOnAfterShutdownReportsStopped) {
  Runtime rt;
  rt.shutdown();
  auto r = rt.block_on([]() -> Task<int> { co_return 1; }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RuntimeError::Stopped);
}

TEST(Notify, RemembersARaiseAndWakesAWaiter) {
  Runtime rt;
  Notify n(rt.executor());
  n.raise();
  n.raise();  // remembered once, not counted
  auto first = rt.block_on(n.wait_for(10s));
  EXPECT_TRUE(*first);
  auto second = rt.block_on(n.wait_for(20ms));
  EXPECT_FALSE(*second);

  std::atomic<bool> woke{false};
  rt.spawn([](Notify n, std::atomic<bool>& woke) -> Task<void> { woke = co_await n.wait_for(30s); }(
                                                     n, woke));
  std::thread([n] { n.raise(); }).join();
  EXPECT_TRUE(eventually([&] { return woke.load(); }));
}

TEST(Notify, AStaleWakeDoesNotEndALaterWait) {
  Runtime rt;
  Notify n(rt.executor());
  // Raise while a wait is in progress, and start the next wait in the same turn.
  auto r = rt.block_on([](Notify n) -> Task<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [n] { n.raise(); });
    const bool a = co_await n.wait_for(10s);
    const bool b = co_await n.wait_for(50ms);
    co_return std::pair{a, b};
  }(n));
  EXPECT_TRUE(r->first);
  EXPECT_FALSE(r->second);
}

TEST(Queue, BoundedDropsWhenFullAndReportsClosed) {
  Runtime rt;
  auto [tx, rx] = make_bounded<int>(Notify(rt.executor()), 3);
  std::vector<SendResult> got;
  for (int i = 0; i < 5; ++i) got.push_back(tx.try_send(i));
  EXPECT_EQ(got, (std::vector<SendResult>{SendResult::Queued, SendResult::Queued,
                                          SendResult::Queued, SendResult::Full, SendResult::Full}));
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_EQ(tx.try_send(9), SendResult::Queued);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 9);
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  // The receiver sees the queue closed only after the last sender and the last item.
  auto tx2 = tx;
  tx.try_send(5);
  tx = Sender<int>();
  EXPECT_FALSE(rx.closed());
  tx2 = Sender<int>();
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.try_recv(), 5);
  EXPECT_TRUE(rx.closed());

  auto [tx3, rx3] = make_bounded<int>(Notify(rt.executor()), 3);
  rx3.close();
  EXPECT_EQ(tx3.try_send(1), SendResult::Closed);
  std::vector<int> late{1, 2};
  EXPECT_TRUE(tx3.try_send_all(late).closed);
  EXPECT_TRUE(tx3.closed());
}

TEST(Queue, ByteCappedDropsOldest) {
  Runtime rt;
  auto [tx, rx] = make_byte_capped<std::string>(Notify(rt.executor()), 10);
  EXPECT_EQ(tx.try_send("aaaa"), SendResult::Queued);
  EXPECT_EQ(tx.try_send("bbbb"), SendResult::Queued);
  EXPECT_EQ(tx.try_send("cccc"), SendResult::Queued);  // evicts "aaaa"
  EXPECT_EQ(tx.try_send(std::string(11, 'x')), SendResult::Full);
  EXPECT_EQ(rx.try_recv(), "bbbb");
  EXPECT_EQ(tx.try_send("dddddd"), SendResult::Queued);  // 4 + 6 fits
  EXPECT_EQ(rx.try_recv(), "cccc");
  EXPECT_EQ(rx.try_recv(), "dddddd");
}

// A batch takes the oldest items in order, no more than asked, appended to what
// the caller holds, and frees their room (items and bytes) for new sends.
TEST(Queue, BatchTakesTheOldestInOrderAndFreesTheirRoom) {
  Runtime rt;
  auto [tx, rx] = make_bounded<int>(Notify(rt.executor()), 4);
  for (int i = 0; i < 4; ++i) tx.try_send(i);
  std::vector<int> got{-1};
  EXPECT_EQ(rx.try_recv_batch(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2}));
  EXPECT_EQ(rx.size(), 1u);
  for (int i = 4; i < 8; ++i) tx.try_send(i);  // room for three; 7 is dropped
  got.clear();
  EXPECT_EQ(rx.try_recv_batch(got, 10), 4u);
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(rx.try_recv_batch(got, 10), 0u);
  EXPECT_EQ(rx.size(), 0u);

  // Several sent at once: what fits is queued in order, the rest dropped.
  tx.try_send(10);
  std::vector<int> many{11, 12, 13, 14};
  const SendTally t = tx.try_send_all(many);
  EXPECT_EQ(t.queued, 3u);
  EXPECT_EQ(t.full, 1u);
  EXPECT_FALSE(t.closed);
  got.clear();
  rx.try_recv_batch(got, 10);
  EXPECT_EQ(got, (std::vector<int>{10, 11, 12, 13}));

  auto [btx, brx] = make_byte_capped<std::string>(Notify(rt.executor()), 10);
  btx.try_send("aaaa");
  btx.try_send("bbbb");
  std::vector<std::string> taken;
  EXPECT_EQ(brx.try_recv_batch(taken, 2), 2u);
  btx.try_send("cccc");
  btx.try_send("dddddd");  // fits only if the batch gave back its bytes
  EXPECT_EQ(brx.try_recv(), "cccc");
  EXPECT_EQ(brx.try_recv(), "dddddd");
}

TEST(Queue, ManyProducersWakeTheConsumerInOrderPerProducer) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Runtime rt;
  auto [tx, rx] = make_unbounded<std::pair<int, int>>(Notify(rt.executor()));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto ok = std::make_shared<std::atomic<bool>>(true);
  rt.spawn([](Receiver<std::pair<int, int>> rx, std::shared_ptr<std::atomic<bool>> done,
              std::shared_ptr<std::atomic<bool>> ok) -> Task<void> {
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (auto v = co_await rx.recv()) {
      if (v->second != next[v->first]++) *ok = false;
      ++total;
    }
    if (total != kThreads * kEach) *ok = false;
    *done = true;
  }(std::move(rx), done, ok));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({t, i});
    });
  }
  for (auto& t : ts) t.join();
  tx = Sender<std::pair<int, int>>();  // the last sender: the consumer ends
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_TRUE(ok->load());
}

TEST(Oneshot, DeliversOnceOrReportsTheSenderGone) {
  Runtime rt;
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(42); });
    EXPECT_EQ(rx.wait(), 42);
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.wait(), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      tx.send("late");
    });
    auto v = rt.block_on(rx.receive());
    t.join();
    EXPECT_EQ(**v, "late");
  }
}

TEST(Timeouts, LimitAndAbort) {
  Runtime rt;
  auto slow = rt.block_on(with_timeout(sleep_for(30s), 20ms));
  EXPECT_FALSE(*slow);
  auto quick = rt.block_on(with_timeout([]() -> Task<int> { co_return 5; }(), 10s));
  EXPECT_EQ(**quick, 5);

  Notify never(rt.executor());
  auto h = rt.spawn_abortable([](Notify n) -> Task<void> { co_await n.wait(); }(never));
  auto h2 = rt.spawn_abortable(sleep_for(30s));
  EXPECT_FALSE(h.finished());
  h.abort();
  h2.abort();
  EXPECT_TRUE(eventually([&] { return h.finished() && h2.finished(); }));
}

}  // namespace
}  // namespace wxr::runtime
