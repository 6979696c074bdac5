// The task runtime's pools and the serial executor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"

TEST(Runtime, BlockedTaskDoesNotDelayAnother) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto slow = murrelix::support::spawn_blocking([gate] { gate.wait(); return 1; });
  auto quick = murrelix::support::spawn_blocking([] { return 2; });
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(quick.get(), 2);
  release.set_value();
  EXPECT_EQ(slow.get(), 1);
}

// More tasks than workers, each awaiting blocking work: all finish (the blocking pool is its
// own), and no more than the bound ever run at once.
TEST(Runtime, BoundedPoolsQueueAndNeverDeadlockOnNestedWaits) {
  using namespace murrelix::support;
  constexpr int kTasks = 200;
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(spawn([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      auto inner = spawn_blocking([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 1;
      });
      int v = inner.get();
      --running;
      if (done.fetch_add(v) + v == kTasks) all.set_value();
    }));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LE(most.load(), static_cast<int>(kMaxTaskWorkers));
  EXPECT_GT(most.load(), 1);
}

// A task that throws is logged and ends neither its worker nor the program; the pools go on
// taking tasks.
TEST(Runtime, ThrowingTasksEndNeitherWorkerNorProgram) {
  using namespace murrelix::support;
  using Spawner = std::expected<void, std::string> (*)(std::function<void()>);
  for (Spawner spawner : {Spawner(&spawn), Spawner(&spawn_interactive)}) {
    ASSERT_TRUE(spawner([] { throw std::bad_alloc(); }));
    ASSERT_TRUE(spawner([] { throw 42; }));
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    ASSERT_TRUE(spawner([ran] { ran->set_value(); }));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// The serial executor runs its tasks one at a time in the order they were posted, goes on after
// a task that throws, and takes tasks again once its queue has run dry.
TEST(Runtime, SerialExecutorRunsTasksOneAtATimeInPostingOrder) {
  using namespace murrelix::support;
  static auto* executor = new SerialExecutor;  // its worker may still be leaving when the test ends
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0}, overlaps{0};
  for (int round = 0; round < 2; ++round) {
    constexpr int kTasks = 100;
    auto all = std::make_shared<std::promise<void>>();
    auto done = all->get_future();
    for (int i = 0; i < kTasks; ++i) {
      int id = round * kTasks + i;
      ASSERT_TRUE(executor->post([&, id, all] {
        if (++running > 1) ++overlaps;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        {
          std::lock_guard lock(mutex);
          order.push_back(id);
        }
        --running;
        if (id % kTasks == kTasks - 1) all->set_value();
        if (id % 7 == 0) throw std::runtime_error("thrown");
      }));
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(overlaps.load(), 0);
}
