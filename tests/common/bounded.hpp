#pragma once
// Helpers for tests of things that must answer in bounded time: a call that may hang runs on a
// thread of its own, and the test goes on when the bound has passed.
#include <time.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace murrelix::test {

// How many times slower the instrumented code of a sanitizer build runs (1 without one).
inline constexpr int kSanitizerSlowdown = MURRELIX_SANITIZE_SLOWDOWN;

// CPU time of the calling thread: the machine's load does not count against it.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// fn's result, or nothing when it has not answered within `bound` (it then runs on unwatched).
template <typename F>
auto answer_within(std::chrono::milliseconds bound, F fn) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  std::thread([done, fn = std::move(fn)]() mutable { done->set_value(fn()); }).detach();
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// True while the process runs; a zombie (ended, not yet reaped by its parent) counts as gone.
inline bool process_runs(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// Waits until the process has ended; false when it still runs after `bound`.
inline bool process_ends_within(long pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (process_runs(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace murrelix::test
