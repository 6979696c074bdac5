#include "app/early_theme.hpp"

#include "app/queries.hpp"
#include "support/runtime.hpp"

namespace murrelix::app {

void EarlyTheme::start() {
  std::lock_guard lock(mutex_);
  if (used_ || reading_.valid()) return;
  started_ = std::chrono::steady_clock::now();
  reading_ = support::spawn_blocking(detect_system_theme);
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
