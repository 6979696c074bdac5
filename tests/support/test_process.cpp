#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "common/bounded.hpp"
#include "support/process.hpp"

using namespace murrelix::support;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndStatusWithEmptyStdin) {
  auto r = run_process({"sh", "-c", "cat; echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_TRUE(r->exited_normally);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(Process, NoShellInterpretation) {
  auto r = run_process({"echo", "$HOME; ls"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$HOME; ls\n");
}

TEST(Process, MissingProgram) {
  auto r = run_process({"murrelix-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errno_value, ENOENT);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// Hung tools, and one that exits leaving a child on its output: each answers in bounded time,
// and nothing the tool started is left running.
TEST(Process, HungToolsAreEndedWithTheirChildren) {
  struct Case {
    const char* what;
    std::string script;  // writes the pids of the tool and its child to $1
    std::chrono::milliseconds limit;
    bool times_out;
  };
  const Case cases[] = {
      {"sleeps for ever", "echo $$ > \"$1\"; sleep 100000 & echo $! >> \"$1\"; wait", 2000ms, true},
      {"closes its output and sleeps", "exec >/dev/null 2>&1; echo $$ > \"$1\"; sleep 100000 & echo $! >> \"$1\"; wait",
       2000ms, true},
      {"exits, a child keeps its output", "echo out; sleep 100000 & echo $$ $! > \"$1\"", 60000ms, false},
  };
  auto pid_file = std::filesystem::temp_directory_path() / ("murrelix-process-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    auto began = std::chrono::steady_clock::now();
    auto r = murrelix::test::answer_within(c.limit + 8s, [&c, pid_file] {
      return run_process({"sh", "-c", c.script, "sh", pid_file.string()}, c.limit);
    });
    auto took = std::chrono::steady_clock::now() - began;
    std::vector<long> pids;
    {
      std::ifstream in(pid_file);
      for (long pid; in >> pid;) pids.push_back(pid);
    }
    ASSERT_EQ(pids.size(), 2u) << c.what;
    for (long pid : pids) {
      EXPECT_TRUE(murrelix::test::process_ends_within(pid, 5s)) << c.what << ": " << pid << " still runs";
      if (murrelix::test::process_runs(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ASSERT_TRUE(r) << c.what << ": no answer";
    if (c.times_out) {
      ASSERT_FALSE(*r) << c.what;
      EXPECT_EQ(r->error().errno_value, ETIMEDOUT);
      EXPECT_EQ(r->error().message, "sh hat nicht innerhalb von 2 Sekunden geantwortet und wurde beendet");
      EXPECT_GE(took, c.limit) << c.what;
    } else {
      ASSERT_TRUE(*r) << c.what;
      EXPECT_TRUE((*r)->success());
      EXPECT_EQ((*r)->out, "out\n");
      EXPECT_LT(took, 10s) << c.what;
    }
  }
  std::filesystem::remove(pid_file);
}

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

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
