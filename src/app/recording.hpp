#pragma once
// The three recording commands and their background tasks: one dictation from the first
// toggle to the pasted text.
#include <expected>
#include <string>

#include "app/state.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"

namespace murrelix::app {

// The capture steps of the three commands take turns in the order the turns were reserved.
// The dispatcher reserves a turn on its own thread as each call arrives, so a stop that
// arrives while a start is still opening the device waits for that start, then stops it.
std::uint64_t reserve_capture_turn();
// For a turn whose command could not be started: the turns after it go on.
void abandon_capture_turn(std::uint64_t turn);

// Bridge command bodies; they run on runtime workers and may block.
std::expected<support::Json, std::string> start_recording(shell::Application& app, AppState& state,
                                                          std::uint64_t turn = reserve_capture_turn());
std::expected<support::Json, std::string> stop_recording(shell::Application& app, AppState& state,
                                                         std::uint64_t turn = reserve_capture_turn());
std::expected<support::Json, std::string> cancel_recording(shell::Application& app, AppState& state,
                                                           std::uint64_t turn = reserve_capture_turn());

// The tray's level step: round(clamp(level, 0, 1) * 10), halves away from zero; NaN gives 0.
std::uint8_t level_step(float level);

}  // namespace murrelix::app
