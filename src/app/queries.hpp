#pragma once
// The desktop and statistics queries of the front end. None of them fails.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "shell/app.hpp"
#include "stores/history.hpp"
#include "support/json.hpp"

namespace murrelix::app {

// "dark" when the GTK theme (GNOME, then Cinnamon) has "dark" in its name, else "light".
std::string detect_system_theme();

// MonitorInfo objects (keys sorted) for the monitors in the shell's order.
support::Json monitor_infos(std::span<const shell::Monitor> monitors);
// Through the main window; an empty list without it.
support::Json list_monitors(shell::Application& app);

std::string get_platform();

bool is_recording(AppState& state);

// Runs of characters that are not Unicode white space.
std::size_t count_words(std::string_view text);
// The Stats object for a history and today's date text ("YYYY-MM-DD").
support::Json compute_stats(const history::History& history, std::string_view today);
// Today's date from `date`, or from the UTC clock when it prints nothing.
std::string today_date();
support::Json get_stats();

}  // namespace murrelix::app
