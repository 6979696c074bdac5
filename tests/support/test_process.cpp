#include <gtest/gtest.h>

#include "support/process.hpp"

using namespace murrelix::support;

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

#include <atomic>
#include <chrono>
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
