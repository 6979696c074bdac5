// run_on_main from the thread the main thread is blocked on refuses instead of hanging.
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "shell/main_thread.hpp"

using namespace murrelix;

TEST(MainThread, RunOnMainRefusesTheThreadTheMainThreadAwaits) {
  ASSERT_TRUE(shell::is_main_thread());
  std::promise<void> go;
  std::promise<bool> refused;
  std::thread worker([&] {
    go.get_future().wait();
    try {
      shell::run_on_main([] { return 1; });
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  auto answer = refused.get_future();
  {
    shell::MainThreadWait waiting(worker.get_id());
    go.set_value();
    // Without the check the worker would wait for this thread forever.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  worker.join();
  EXPECT_TRUE(answer.get());
}

TEST(MainThread, RunOnMainFromAnotherThreadRunsOnTheMainThread) {
  bool ran = false;
  std::future<bool> on_main = std::async(std::launch::async, [&ran] {
    return shell::run_on_main([&ran] {
      ran = true;
      return shell::is_main_thread();
    });
  });
  // Nobody waits for that thread: its job runs once this thread turns the loop.
  while (!ran) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(on_main.get());
}
