#pragma once
// The one record of shared mutable state. Each lock guards one field and is never held
// together with another.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/early_theme.hpp"
#include "audio/audio.hpp"
#include "config/constants.hpp"
#include "stores/settings.hpp"

namespace murrelix::app {

struct AppState {
  explicit AppState(settings::AppSettings loaded) : current_settings(std::move(loaded)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Shared so the level monitor can keep its own reference.
  std::shared_ptr<std::atomic<bool>> recording_flag = std::make_shared<std::atomic<bool>>(false);

  std::mutex settings_mutex;
  settings::AppSettings current_settings;

  // The capture and its stream; the recording commands start and stop it, one step at a time.
  audio::Capture capture;
  bool capture_active() const { return capture.active(); }

  EarlyTheme early_theme;

  // Where the language-model server listens; fixed for the program, replaced by tests.
  std::string ollama_base_url{config::OLLAMA_BASE_URL};

  settings::AppSettings settings_copy() {
    std::lock_guard lock(settings_mutex);
    return current_settings;
  }
};

}  // namespace murrelix::app
