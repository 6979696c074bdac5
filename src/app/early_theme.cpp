#include "app/early_theme.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "app/queries.hpp"

namespace murrelix::app {

void EarlyTheme::start() {
  std::lock_guard lock(mutex_);
  if (used_ || reading_.valid()) return;
  started_ = std::chrono::steady_clock::now();
  // A thread of its own rather than a task: the first question waits for it on a task worker.
  auto job = std::make_shared<std::packaged_task<std::string()>>(detect_system_theme);
  reading_ = job->get_future();
  try {
    std::thread([job] { (*job)(); }).detach();
  } catch (const std::system_error&) {
    // The future holds a broken promise once the job goes; the first question reads the desktop.
  }
}

std::optional<std::string> EarlyTheme::take() {
  std::unique_lock lock(mutex_);
  if (used_) return std::nullopt;
  used_ = true;
  if (!reading_.valid()) return std::nullopt;
  auto reading = std::move(reading_);
  bool fresh = std::chrono::steady_clock::now() - started_ < kFresh;
  lock.unlock();
  try {
    std::string theme = reading.get();
    if (fresh) return theme;
  } catch (const std::future_error&) {
    // No worker could be started for it.
  }
  return std::nullopt;
}

}  // namespace murrelix::app
