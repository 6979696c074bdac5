#include "support/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "support/log.hpp"

namespace murrelix::support {
namespace {

void run_guarded(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    try {
      logger(target::lib)->error("Aufgabe mit Fehler beendet: {}", current_exception_text());
    } catch (...) {
    }
  }
}

class Pool {
 public:
  explicit Pool(std::size_t max_workers) : max_workers_(max_workers) {}

  // Queues the task; a free worker takes it, or a new one is started while the bound allows.
  // With every worker busy the task waits its turn; `waiting` (when set) is then called first.
  std::expected<void, std::string> submit(std::function<void()> task, const std::function<void()>& waiting = {}) {
    std::unique_lock lock(mutex_);
    return enqueue(lock, std::move(task), waiting, true);
  }

  // Hands the task to a free worker or a new one; with none to be had it is refused.
  std::expected<void, std::string> submit_now(std::function<void()> task, std::string_view refusal) {
    std::unique_lock lock(mutex_);
    if (idle_ <= queue_.size() && workers_ >= max_workers_) return std::unexpected(std::string(refusal));
    return enqueue(lock, std::move(task), {}, false);
  }

 private:
  // The caller holds the lock.
  std::expected<void, std::string> enqueue(std::unique_lock<std::mutex>&, std::function<void()> task,
                                           const std::function<void()>& waiting, bool may_wait) {
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return {};
    }
    if (workers_ >= max_workers_) {
      // Under the lock: the notice goes out before the task can start.
      if (waiting) waiting();
      return {};
    }
    ++workers_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      --workers_;
      // A running worker takes the task later; with none, nobody would.
      if (workers_ > 0 && may_wait) return {};
      queue_.pop_back();
      return std::unexpected(fmt::format("Aufgabe konnte nicht gestartet werden: {}", e.what()));
    }
    return {};
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // Idle workers linger a while so bursts reuse them, then leave.
      bool got = wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --workers_;
        return;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(task);
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
};

// Never destroyed: detached workers may outlive main.
Pool& tasks() {
  static auto* p = new Pool(kMaxTaskWorkers);
  return *p;
}
Pool& interactive() {
  static auto* p = new Pool(kMaxInteractiveWorkers);
  return *p;
}
Pool& downloads() {
  static auto* p = new Pool(kMaxDownloadWorkers);
  return *p;
}
Pool& pulls() {
  static auto* p = new Pool(kMaxPullWorkers);
  return *p;
}

}  // namespace

std::expected<void, std::string> spawn(std::function<void()> task) { return tasks().submit(std::move(task)); }

std::expected<void, std::string> spawn_interactive(std::function<void()> task) {
  return interactive().submit(std::move(task));
}

std::expected<void, std::string> spawn_download(std::function<void()> task) {
  return downloads().submit_now(
      std::move(task), fmt::format("Es laufen bereits {} Downloads. Bitte warten, bis einer abgeschlossen ist.",
                                   kMaxDownloadWorkers));
}

std::expected<void, std::string> spawn_pull(std::function<void()> task, const std::function<void()>& waiting) {
  return pulls().submit(std::move(task), waiting);
}

std::expected<void, std::string> SerialExecutor::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (draining_) return {};
  auto spawned = spawn_interactive([this] { drain(); });
  if (!spawned) {
    queue_.pop_back();  // the only one: nobody drains
    return spawned;
  }
  draining_ = true;
  return {};
}

void SerialExecutor::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(task);
  }
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unbekannte Ausnahme";
  }
}

}  // namespace murrelix::support
