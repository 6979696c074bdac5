#pragma once
// The task runtime: `spawn` runs a task on a worker, `spawn_blocking` runs blocking work and
// hands back its result, `spawn_interactive` runs the short steps a user waits for, and
// `spawn_transfer` the long transfers (downloads, pulls). Four bounded pools with queues: the
// transfers never hold up the questions the page waits for nor the steps of a dictation, and a
// task waiting for blocking work never waits for a worker of its own pool.
// Workers are reused; at most kMaxWorkers threads run in all, the rest waits in order.
// A task that throws is logged and the worker goes on; the task itself answers nobody.
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace murrelix::support {

inline constexpr std::size_t kMaxTaskWorkers = 12;
inline constexpr std::size_t kMaxTransferWorkers = 4;
inline constexpr std::size_t kMaxInteractiveWorkers = 8;
inline constexpr std::size_t kMaxBlockingWorkers = 8;
inline constexpr std::size_t kMaxWorkers =
    kMaxTaskWorkers + kMaxTransferWorkers + kMaxInteractiveWorkers + kMaxBlockingWorkers;
static_assert(kMaxWorkers <= 32);

// Queued in order of the calls. Fails only when no worker exists and none can be started;
// the task is then dropped (not run) and the text says why.
std::expected<void, std::string> spawn(std::function<void()> task);
// The same on a pool of its own, for steps that must start while long tasks fill the other.
std::expected<void, std::string> spawn_interactive(std::function<void()> task);
// The same for transfers that may take minutes; more than the pool holds wait their turn.
std::expected<void, std::string> spawn_transfer(std::function<void()> task);

// Runs its tasks one after another in the order they were posted, on workers of the
// interactive pool; a task that throws is logged and the next one goes on. Keep it for the
// process: its worker may still be leaving it.
class SerialExecutor {
 public:
  // Fails, dropping the task, only when no worker exists and none can be started.
  std::expected<void, std::string> post(std::function<void()> task);

 private:
  void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;  // a worker runs the queue
};

// The text of the exception being handled, for an error reply; call inside a catch block.
std::string current_exception_text();

// Queues blocking work. When it cannot be started the future holds a broken promise.
std::expected<void, std::string> spawn_blocking_task(std::function<void()> task);

template <typename F>
auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = job->get_future();
  (void)spawn_blocking_task([job] { (*job)(); });
  return fut;
}

}  // namespace murrelix::support
