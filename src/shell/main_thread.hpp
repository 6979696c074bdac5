#pragma once
// The main thread's door: work handed to the GTK main loop from any thread, and the checks that
// say where a function runs. Part of shell/app.hpp; included alone where X11's names clash.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <source_location>
#include <thread>
#include <type_traits>

namespace murrelix::shell {

// Queues fn on the main thread's loop; posts run in the order they were made, also when made
// on the main thread itself. Any thread.
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread's loop once `delay` has passed (a main-loop timer). Any thread.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn);

// True on the thread that created the Application (the GTK main thread).
bool is_main_thread();

namespace detail {
[[noreturn]] void off_main_thread(const std::source_location& where);
// Throws std::logic_error on the thread the main thread is waiting for.
void check_not_awaited_by_main();
}  // namespace detail

// Work that belongs to the main thread says so: off it, a debug build stops with the caller's
// place; a release build checks nothing.
inline void assert_main_thread(const std::source_location& where = std::source_location::current()) {
#ifndef NDEBUG
  if (!is_main_thread()) detail::off_main_thread(where);
#else
  (void)where;
#endif
}

// Held by the main thread while it blocks until `awaited` has done something. Off the main thread
// it marks nothing.
class MainThreadWait {
 public:
  explicit MainThreadWait(std::thread::id awaited);
  ~MainThreadWait();
  MainThreadWait(const MainThreadWait&) = delete;
  MainThreadWait& operator=(const MainThreadWait&) = delete;

 private:
  std::thread::id awaited_;
  bool marked_ = false;
};

// Runs fn on the main thread and waits for its result. Called on the main thread it runs fn at
// once. Called from a thread the main thread is waiting for (a MainThreadWait), where it could
// never return, it throws std::logic_error instead.
template <typename F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = job->get_future();
  if (is_main_thread()) {
    (*job)();
  } else {
    detail::check_not_awaited_by_main();
    post_to_main([job] { (*job)(); });
  }
  return result.get();
}

}  // namespace murrelix::shell
