#pragma once
// The command dispatcher of the front-end bridge: one table of the program's own commands,
// their argument keys and where they run (inline on the main thread, or as a task).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.hpp"
#include "app/shortcuts.hpp"
#include "app/state.hpp"
#include "shell/app.hpp"
#include "stores/settings.hpp"

namespace murrelix::app {

// Replaces the settings in force, writes the file while holding the lock, and moves the global
// shortcut when the write succeeded and the hotkey text differs from the one in force.
std::expected<void, std::string> save_settings(AppState& state, ShortcutRegistry& shortcuts,
                                               settings::AppSettings new_settings);

// Runs a command's body; one that throws (out of memory, a library's exception) answers with the
// error instead of ending the program.
std::expected<support::Json, std::string> run_guarded(std::string_view command,
                                                      const std::function<std::expected<support::Json, std::string>()>& body);

// False when the name is none of the table's (exact bytes); the call is then untouched. The
// command bodies get the program besides their JSON arguments.
bool dispatch(Program& program, shell::Call call);

// The names in the table, in table order.
std::vector<std::string_view> command_names();

}  // namespace murrelix::app
