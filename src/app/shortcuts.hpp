#pragma once
// The global shortcut in force and the shell's facility that grabs it.
#include <expected>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace murrelix::app {

// The global shortcut in force: the hotkey text it was made from and the shortcut grabbed for
// it. save_settings compares with that text, not with the settings in memory, which already hold
// the text of a save whose write failed. Main thread only.
class ShortcutRegistry {
 public:
  virtual ~ShortcutRegistry() = default;
  // Start-up: grabs the configured text's shortcut, or the fallback when it does not parse.
  std::expected<void, std::string> bind_configured(const std::string& configured);
  // Whether the shortcut in force was made from exactly this text.
  bool bound_to(const std::string& text) const { return text_ == text; }
  // Releases whatever is grabbed (the start-up fallback too), then grabs the text's shortcut;
  // false when the text does not parse (nothing is grabbed then).
  bool rebind(const std::string& text);

 protected:
  // Registers with handle_shortcut as the handler.
  virtual std::expected<void, std::string> register_shortcut(const shell::Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const shell::Shortcut& shortcut) = 0;

 private:
  std::optional<std::string> text_;  // none before start-up
  std::optional<shell::Shortcut> grabbed_;
};

// The shell's global-shortcut facility.
class ShellShortcuts final : public ShortcutRegistry {
 public:
  explicit ShellShortcuts(shell::Application& app) : app_(app) {}

 protected:
  std::expected<void, std::string> register_shortcut(const shell::Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const shell::Shortcut& shortcut) override;

 private:
  shell::Application& app_;
};

}  // namespace murrelix::app
