// The task runtime's pools: queues, bounds, and the lanes of the transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/runtime.hpp"

using namespace murrelix::support;
using namespace std::chrono_literals;

namespace {

// Holds the tasks that wait on it until it is opened or goes, so a failed test leaves no
// worker blocked for ever.
class Gate {
 public:
  std::function<void()> blocking_task() {
    ++outstanding_;
    return [this, open = open_] {
      ++running_;
      open.wait();
      --running_;
      --outstanding_;
    };
  }
  bool running_reaches(int n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (running_.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void open() {
    if (!opened_) release_.set_value();
    opened_ = true;
  }
  ~Gate() {
    open();
    // The tasks hold `this`, also those still queued: they must be done before it goes (a task
    // that was never queued is not waited for long).
    auto until = std::chrono::steady_clock::now() + 60s;
    while (outstanding_.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> open_ = release_.get_future().share();
  std::atomic<int> running_{0};
  std::atomic<int> outstanding_{0};
  bool opened_ = false;
};

// A task that sets the promise it is given when it runs.
std::function<void()> signalling(std::shared_ptr<std::promise<void>> ran) {
  return [ran] { ran->set_value(); };
}

}  // namespace

TEST(Runtime, BlockedTaskDoesNotDelayAnother) {
  Gate gate;
  ASSERT_TRUE(spawn(gate.blocking_task()));
  ASSERT_TRUE(gate.running_reaches(1));
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  ASSERT_TRUE(spawn(signalling(ran)));
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// More tasks than workers: all finish, in turn, and no more than the bound ever run at once.
TEST(Runtime, BoundedPoolsQueue) {
  constexpr int kTasks = 200;
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(spawn([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(2ms);
      --running;
      if (++done == kTasks) all.set_value();
    }));
  }
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_LE(most.load(), static_cast<int>(kMaxTaskWorkers));
  EXPECT_GT(most.load(), 1);
}

// Pulls that hang fill their lane and queue behind it; a download starts at once all the same.
// Downloads never queue: with their lane full the next one is refused, and taken again once
// one has ended.
TEST(Runtime, DownloadsStartAtOnceOrAreRefused) {
  Gate pulls;
  for (std::size_t i = 0; i < kMaxPullWorkers + 2; ++i) ASSERT_TRUE(spawn_pull(pulls.blocking_task()));
  ASSERT_TRUE(pulls.running_reaches(static_cast<int>(kMaxPullWorkers)));

  Gate downloads;
  for (std::size_t i = 0; i < kMaxDownloadWorkers; ++i) ASSERT_TRUE(spawn_download(downloads.blocking_task()));
  ASSERT_TRUE(downloads.running_reaches(static_cast<int>(kMaxDownloadWorkers))) << "downloads waited for pulls";

  bool ran = false;
  auto refused = spawn_download([&ran] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Es laufen bereits 4 Downloads. Bitte warten, bis einer abgeschlossen ist.");

  downloads.open();
  auto again = std::make_shared<std::promise<void>>();
  auto done = again->get_future();
  auto until = std::chrono::steady_clock::now() + 20s;
  // The ended downloads' workers take new ones once they are idle again.
  while (!spawn_download(signalling(again))) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the lane stays full";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran);
}

// A pull that finds every worker of its lane busy is told so before it is queued; one that
// starts at once is not.
TEST(Runtime, APullThatWaitsSaysSo) {
  Gate gate;
  int told = 0;
  auto notice = [&told] { ++told; };
  ASSERT_TRUE(spawn_pull(gate.blocking_task(), notice));
  ASSERT_TRUE(gate.running_reaches(1));
  EXPECT_EQ(told, 0);
  for (std::size_t i = 1; i < kMaxPullWorkers; ++i) ASSERT_TRUE(spawn_pull(gate.blocking_task(), notice));
  ASSERT_TRUE(gate.running_reaches(static_cast<int>(kMaxPullWorkers)));
  EXPECT_EQ(told, 0);

  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  ASSERT_TRUE(spawn_pull(signalling(ran), notice));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "it did not wait";
  gate.open();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A task that throws is logged and ends neither its worker nor the program; the pools go on
// taking tasks.
TEST(Runtime, ThrowingTasksEndNeitherWorkerNorProgram) {
  using Spawner = std::function<std::expected<void, std::string>(std::function<void()>)>;
  const Spawner spawners[] = {&spawn, &spawn_interactive, &spawn_download,
                              [](std::function<void()> task) { return spawn_pull(std::move(task)); }};
  for (const Spawner& spawner : spawners) {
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
