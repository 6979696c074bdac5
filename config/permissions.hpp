#pragma once
// The bridge's grant: which "plugin:" commands the program's own pages may call, and from
// which windows. The program's own commands are not covered here; they go to the dispatcher.
#include <span>
#include <string_view>

namespace murrelix::config {

// Every allowed command by its full name ("plugin:event|listen"), sorted.
std::span<const std::string_view> allowed_commands();

// True when a page of the program's own scheme in `window_label` may call `full_name`.
bool command_allowed(std::string_view full_name, std::string_view window_label);

}  // namespace murrelix::config
