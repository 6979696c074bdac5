#include "app/early_theme.hpp"

#include "app/queries.hpp"

namespace murrelix::app {

void EarlyTheme::start() {
  std::lock_guard lock(mutex_);
  if (used_ || reading_.valid()) return;
  started_ = std::chrono::steady_clock::now();
  reading_ = std::async(std::launch::async, detect_system_theme);
}

std::optional<std::string> EarlyTheme::take() {
  std::unique_lock lock(mutex_);
  if (used_) return std::nullopt;
  used_ = true;
  if (!reading_.valid()) return std::nullopt;
  auto reading = std::move(reading_);
  bool fresh = std::chrono::steady_clock::now() - started_ < kFresh;
  lock.unlock();
  std::string theme = reading.get();
  if (!fresh) return std::nullopt;
  return theme;
}

}  // namespace murrelix::app
