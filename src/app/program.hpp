#pragma once
// The running program: made once at start-up and handed to the command dispatcher and the
// handlers. run() keeps it until the process ends; tasks and the hotkey thread may use it to the
// last moment, and the capture's executor may still have a worker then.
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/shortcuts.hpp"
#include "app/state.hpp"
#include "shell/app.hpp"
#include "support/runtime.hpp"

namespace murrelix::app {

struct Program {
  explicit Program(settings::AppSettings loaded) : state(std::move(loaded)) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The shell, once it exists; null in unit tests, where window queries then see no windows.
  shell::Application* app = nullptr;
  AppState state;
  // The global shortcut in force, shared by the setup step and save_settings.
  std::unique_ptr<ShortcutRegistry> shortcuts;
  // Every capture step of the three recording commands runs here, one after another, in the
  // order of the calls; nothing else starts or stops `state.capture`.
  support::SerialExecutor capture_steps;
  // Bumped by every start: a delayed hide from an earlier dictation must not hide a newer one.
  std::atomic<std::uint64_t> overlay_generation{0};
  // Stops past their capture step with samples in hand: the overlay is theirs until they end.
  std::atomic<int> stops_under_way{0};
};

}  // namespace murrelix::app
