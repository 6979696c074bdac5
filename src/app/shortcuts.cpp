#include "app/shortcuts.hpp"

#include "app/handlers.hpp"

namespace murrelix::app {

std::expected<void, std::string> ShellShortcuts::register_shortcut(const shell::Shortcut& shortcut) {
  auto* app = &app_;
  return app_.hotkeys().register_shortcut(
      shortcut, [app](const shell::Shortcut& s, shell::KeyState k) { handle_shortcut(*app, s, k); });
}

std::expected<void, std::string> ShellShortcuts::unregister_shortcut(const shell::Shortcut& shortcut) {
  return app_.hotkeys().unregister_shortcut(shortcut);
}

std::expected<void, std::string> ShortcutRegistry::bind_configured(const std::string& configured) {
  text_ = configured;
  const auto shortcut = startup_shortcut(configured);
  auto registered = register_shortcut(shortcut);
  if (registered) grabbed_ = shortcut;
  return registered;
}

bool ShortcutRegistry::rebind(const std::string& text) {
  if (grabbed_) (void)unregister_shortcut(*grabbed_);
  grabbed_.reset();
  text_ = text;
  auto next = shell::parse_accelerator(text);
  if (!next) return false;
  if (register_shortcut(*next)) grabbed_ = *next;
  return true;
}

}  // namespace murrelix::app
