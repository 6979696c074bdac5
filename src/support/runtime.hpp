#pragma once
// The task runtime: bounded pools of reused workers, one per kind of work, each with a reason of
// its own (docs/THREADS.md):
// - `spawn`: the commands that wait for tools or the local server; they queue in order.
// - `spawn_interactive`: the steps a user waits for during a dictation (the recording commands'
//   serial executor, the recognition and clean-up of a stop), so that no task of the page holds
//   them up.
// - `spawn_download`: speech-model downloads, which may take minutes; each starts at once or is
//   refused, so none waits behind another transfer.
// - `spawn_pull`: language-model pulls, which a silent server may hold for half an hour; they
//   queue in order, and one that has to wait says so.
// No task waits for another task: work that has to wait for something runs on the thread of the
// command that needs it. A task that throws is logged and the worker goes on; the task itself
// answers nobody. Idle workers linger a while, then leave.
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

namespace murrelix::support {

inline constexpr std::size_t kMaxTaskWorkers = 12;
inline constexpr std::size_t kMaxInteractiveWorkers = 8;
inline constexpr std::size_t kMaxDownloadWorkers = 4;
inline constexpr std::size_t kMaxPullWorkers = 4;
inline constexpr std::size_t kMaxWorkers =
    kMaxTaskWorkers + kMaxInteractiveWorkers + kMaxDownloadWorkers + kMaxPullWorkers;
static_assert(kMaxWorkers <= 32);

// Queued in order of the calls. Fails only when no worker exists and none can be started;
// the task is then dropped (not run) and the text says why.
std::expected<void, std::string> spawn(std::function<void()> task);
// The same on a pool of its own, for steps that must start while long tasks fill the other.
std::expected<void, std::string> spawn_interactive(std::function<void()> task);
// Runs the download at once on a worker of its own; with kMaxDownloadWorkers downloads running
// it is refused (dropped, not run) with a text for the user.
std::expected<void, std::string> spawn_download(std::function<void()> task);
// Queued in order of the calls like `spawn`. When every worker of the pulls is busy, `waiting`
// is called before this returns, before the task can start.
std::expected<void, std::string> spawn_pull(std::function<void()> task, const std::function<void()>& waiting = {});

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

}  // namespace murrelix::support
