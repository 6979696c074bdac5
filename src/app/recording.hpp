#pragma once
// The three recording commands and their background tasks: one dictation from the first
// toggle to the pasted text.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "app/program.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"

namespace murrelix::app {

// Where a recording command's answer goes (called once, from a worker), and the window whose
// page asked: a stop tells that page whether the paste chord went out.
struct Reply {
  std::string caller;
  std::function<void(std::expected<support::Json, std::string>)> answer;
  void operator()(std::expected<support::Json, std::string> result) const { answer(std::move(result)); }
};

// Bridge command bodies. Each queues its capture step on the program's capture executor as it
// is called, so the steps run in the order of the calls: the dispatcher calls these on its own
// thread as each call arrives, and a stop that arrives while a start is still opening the device
// waits for that start, then stops it. A stop hands its recognition and what follows to a
// worker; the next step does not wait for them. A command that cannot be queued replies with
// the error at once.
void start_recording(Program& program, Reply reply);
void stop_recording(Program& program, Reply reply);
void cancel_recording(Program& program, Reply reply);

// The tray's level step: round(clamp(level, 0, 1) * 10), halves away from zero; NaN gives 0.
std::uint8_t level_step(float level);

}  // namespace murrelix::app
