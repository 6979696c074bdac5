#pragma once
// Showing and hiding the overlay window. Both may be called from any thread; window changes
// are carried out on the main thread in the order they were made. Failures are ignored.
#include "app/state.hpp"
#include "shell/app.hpp"

namespace murrelix::app {

// Places the overlay on the chosen monitor, shows it above everything and tells its page
// "overlay-state" "recording". The monitor is the one the settings in force name.
void show_overlay(shell::Application& app, AppState& state);
void hide_overlay(shell::Application& app);

}  // namespace murrelix::app
