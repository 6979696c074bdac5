#pragma once
// The desktop-shell application: single instance over D-Bus, the windows of the context, the
// bridge between pages and the program's commands, events, tray, global shortcut, link opening.
// One Application per process, created and run on the main thread.
//
// Threads: everything here runs on the main thread unless it says otherwise. emit, emit_to,
// exit, post_to_main and Call::resolve/reject are safe from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/main_thread.hpp"
#include "shell/hotkey.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "support/json.hpp"

namespace murrelix::shell {

// One bridge call of an application command, as the dispatcher gets it. Copyable; the first of
// resolve/reject that is called answers the page, later calls are ignored. Both may be called
// from any thread. A Call dropped without an answer is rejected with a generic text.
struct Call {
  std::string name;
  support::Json args;          // what the page passed ({} when it passed nothing or null)
  std::string window_label;    // the window whose page made the call
  std::function<void(support::Json)> resolve;
  std::function<void(std::string)> reject;
};

// The shell's own rejection texts:
//   command_not_found   "Command {command} not found"
//   argument_missing    "invalid args `{key}` for command `{command}`: missing required key {key}"
//   argument_invalid    "invalid args `{key}` for command `{command}`: {msg}"
//   command_not_allowed "Command {command} not allowed by ACL"
std::string command_not_found(std::string_view command);
std::string argument_missing(std::string_view command, std::string_view key);
std::string argument_invalid(std::string_view command, std::string_view key, std::string_view msg);
std::string command_not_allowed(std::string_view command);

// A monitor as GDK reports it, in GDK's order (monitor 0 first).
struct Monitor {
  std::optional<std::string> name;  // the connector/model name when the display has one
  int width = 0, height = 0;        // physical pixels (the full monitor, not the work area)
  int x = 0, y = 0;                 // top-left corner, physical pixels, desktop coordinates
  double scale = 1.0;               // physical pixels per logical pixel
};

enum class WindowEvent { CloseRequested };

class Application {
 public:
  explicit Application(Context ctx);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The one running application (set by the constructor, cleared by the destructor).
  static Application* current();

  // Runs once on the main thread after every window of the context exists (pages loading),
  // before any other event. An error ends run() with that error.
  void on_setup(std::function<std::expected<void, std::string>(Application&)> fn);
  // The dispatcher: called on the main thread for every call whose name does not begin with
  // "plugin:". Return false when the name is unknown; the shell then rejects the call with
  // command_not_found(name). When it returns true the call is (or will be) answered by it.
  void on_command(std::function<bool(Call)> fn);
  // Window events. For CloseRequested return true to keep the window (the handler hides it);
  // false lets the window close for good. Without a handler windows close.
  void on_window_event(std::function<bool(std::string_view label, WindowEvent)> fn);
  // Arguments (argv[0] included) and working folder of a later start of the program.
  void on_second_instance(std::function<void(std::vector<std::string> args, std::string cwd)> fn);

  // Registers the single instance and runs the main loop until exit(). A later start hands its
  // arguments to the running instance and returns 0 at once without opening anything.
  // With MURRELIX_AUTOMATION=1 the instance is not unique and the web context accepts
  // WebDriver automation. Errors before or during start-up (no display, the setup step
  // failed, ...) come back as the error text; otherwise the exit status.
  std::expected<int, std::string> run(int argc, char** argv);
  // Ends the main loop; run() then returns `code`. Any thread.
  void exit(int code);

  // Lookup by label; nullptr when there is no such window. The pointer stays valid while the
  // application lives unless the window was allowed to close.
  Window* window(std::string_view label);
  std::vector<Window*> windows();
  // Every monitor of the default display; empty when there is none.
  std::vector<Monitor> monitors();

  // Events to every window, or to the listeners of one window (and to listeners that listen to
  // every target). Any thread; delivery happens on the main thread, in the order of the calls.
  // Failures (no such window, page not loaded) are ignored.
  void emit(std::string_view event, const support::Json& payload);
  void emit_to(std::string_view label, std::string_view event, const support::Json& payload);

  Tray& tray();
  Hotkeys& hotkeys();

  // Opens a mail, telephone or web address with the desktop's default handler, when it matches
  // the context's link rule; otherwise the error text and nothing is opened. Main thread.
  std::expected<void, std::string> open_link(const std::string& url);

  const Context& context() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace murrelix::shell
