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

#include "app/state.hpp"
#include "shell/app.hpp"
#include "stores/settings.hpp"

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

// The one registry of the running application, shared by the setup step and save_settings.
ShortcutRegistry& app_shortcuts(shell::Application& app);

// What the command bodies get besides their JSON arguments.
struct CommandEnv {
  shell::Application* app = nullptr;  // null in unit tests: window queries then see no windows
  AppState* state = nullptr;
  ShortcutRegistry* shortcuts = nullptr;
};

// Replaces the settings in force, writes the file while holding the lock, and moves the global
// shortcut when the write succeeded and the hotkey text differs from the one in force.
std::expected<void, std::string> save_settings(AppState& state, ShortcutRegistry& shortcuts,
                                               settings::AppSettings new_settings);

// Runs a command's body; one that throws (out of memory, a library's exception) answers with the
// error instead of ending the program.
std::expected<support::Json, std::string> run_guarded(std::string_view command,
                                                      const std::function<std::expected<support::Json, std::string>()>& body);

// False when the name is none of the table's (exact bytes); the call is then untouched.
bool dispatch(const CommandEnv& env, shell::Call call);

// The handler run() installs: the running application and its managed state.
bool dispatch_command(shell::Call call);

// The names in the table, in table order.
std::vector<std::string_view> command_names();

}  // namespace murrelix::app
