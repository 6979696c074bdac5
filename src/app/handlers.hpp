#pragma once
// How the desktop reaches the program: the setup step (tray icon and menu, the global
// shortcut), the shortcut and tray menu handlers, and closing windows.
#include <expected>
#include <string>
#include <string_view>

#include "app/program.hpp"
#include "shell/app.hpp"

namespace murrelix::app {

inline constexpr std::string_view kFallbackHotkey = "ctrl+alt+r";
inline constexpr std::string_view kTrayTooltip = "Murrelix - Bereit";

// Main thread, once, after the windows exist: grabs the configured shortcut through the
// program's registry. Fails only when the tray cannot be created.
std::expected<void, std::string> setup_app(shell::Application& app, Program& program);

// Hotkey thread. A press sends "toggle-recording" to every window; a release does nothing.
void handle_shortcut(shell::Application& app, const shell::Shortcut& shortcut, shell::KeyState state);

// Main thread: "toggle", "show", "quit"; other ids do nothing.
void handle_tray_menu(shell::Application& app, const std::string& id);

// Every close request hides the window instead; returns true (the window is kept).
bool hide_on_close(shell::Application& app, std::string_view label, shell::WindowEvent event);

// The shortcut to register at start: the configured text when it parses, else the fallback.
shell::Shortcut startup_shortcut(const std::string& configured);

}  // namespace murrelix::app
