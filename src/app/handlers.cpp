#include "app/handlers.hpp"

#include "support/log.hpp"
#include "tray_icons/tray_icons.hpp"

namespace murrelix::app {

shell::Shortcut startup_shortcut(const std::string& configured) {
  if (auto parsed = shell::parse_accelerator(configured)) return *parsed;
  return *shell::parse_accelerator(kFallbackHotkey);
}

std::expected<void, std::string> setup_app(shell::Application& app, Program& program) {
  shell::TrayImage icon;
  icon.rgba = tray_icons::generate_mic_icon(tray_icons::idle_body, tray_icons::idle_stand);
  icon.width = tray_icons::icon_width;
  icon.height = tray_icons::icon_height;

  std::vector<shell::MenuItem> items = {
      {"toggle", "Aufnahme starten"},
      {"show", "Einstellungen"},
      {"quit", "Beenden"},
  };
  auto* handle = &app;
  if (auto made = app.tray().create("main", icon, std::string(kTrayTooltip), std::move(items),
                                    [handle](std::string id) { handle_tray_menu(*handle, id); });
      !made)
    return std::unexpected(made.error());

  std::string configured = program.state.settings_copy().hotkey;
  auto log = support::logger(support::target::lib);
  if (auto reg = program.shortcuts->bind_configured(configured); !reg)
    log->warn("Globaler Hotkey konnte nicht registriert werden: {}", reg.error());

  log->info("Murrelix gestartet. Hotkey: {}", configured);
  return {};
}

void handle_shortcut(shell::Application& app, const shell::Shortcut&, shell::KeyState state) {
  if (state == shell::KeyState::Pressed) app.emit("toggle-recording", nullptr);
}

void handle_tray_menu(shell::Application& app, const std::string& id) {
  if (id == "toggle") {
    app.emit("toggle-recording", nullptr);
  } else if (id == "show") {
    if (auto* w = app.window("main")) {
      w->show();
      w->set_focus();
    }
  } else if (id == "quit") {
    support::logger(support::target::lib)->info("App wird beendet");
    app.exit(0);
  }
}

bool hide_on_close(shell::Application& app, std::string_view label, shell::WindowEvent event) {
  if (event != shell::WindowEvent::CloseRequested) return false;
  if (auto* w = app.window(label)) w->hide();
  return true;
}

}  // namespace murrelix::app
