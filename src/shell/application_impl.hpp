#pragma once
// Inside the shell: the application's state and its windows, shared by the files of this room
// (application, windows, navigation, scheme, bridge, events, automation). Not for other rooms;
// they see shell/app.hpp only.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/glib_ptr.hpp"
#include "support/log.hpp"

namespace murrelix::shell {

inline constexpr std::string_view kScheme = "murrelix";
inline constexpr std::string_view kChannel = "murrelix";

inline auto log() { return support::logger(support::target::lib); }

inline bool starts_with(const char* s, std::string_view prefix) {
  return s && std::string_view(s).starts_with(prefix);
}

// Records the calling thread as the GTK main thread (main_loop.cpp).
void mark_main_thread();

struct Listener {
  std::string event;
  std::optional<std::string> target;  // nothing: every target
  std::int64_t id;
};

class WindowImpl final : public Window {
 public:
  Application::Impl* app = nullptr;
  WindowDefinition def;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  GlibPtr<WebKitUserContentManager> content;  // released after its view (~Application)
  std::string start_url;       // what the window loads first
  bool foreign_start = false;  // start_url is not one of the program's own pages
  bool alive = true;
  bool first_load_done = false;  // the start-up marks follow the first page only
  bool page_deferred = false;    // a hidden window's page waits for the shown window's first frame
  std::uint64_t document = 0;    // counts the documents the view committed; late answers go to theirs only
  std::vector<Listener> listeners;
  guint reload_source = 0;   // loads the page again after its web process ended
  gint64 last_reload = 0;    // monotonic microseconds of that load

  std::string label() const override { return def.label; }
  void show() override;
  void hide() override;
  void set_focus() override;
  bool is_visible() const override;
  void set_position_logical(double x, double y) override;
  void set_always_on_top(bool on_top) override;
  GtkWindow* gtk_window() const override { return alive ? GTK_WINDOW(widget) : nullptr; }
  WebKitWebView* web_view() const override { return alive ? view : nullptr; }

  // Runs a script in the page; the result is not awaited.
  void evaluate(const std::string& script);
  // Loads the start page now if it was held back.
  void load_deferred_page();

  bool shows_own_page() const { return starts_with(webkit_web_view_get_uri(view), std::string(kScheme) + ":"); }
};

struct Application::Impl {
  Application* self = nullptr;
  Context ctx;
  Tray tray;
  Hotkeys hotkeys;
  GlibPtr<GtkApplication> gapp;  // released after the windows (~Application)
  WebKitWebContext* web_context = nullptr;
  bool automation = false;
  std::string token = random_token();
  std::vector<std::unique_ptr<WindowImpl>> windows;
  std::size_t automation_next = 0;
  GlibPtr<GRegex, g_regex_unref> link_rule;

  std::function<std::expected<void, std::string>(Application&)> setup;
  std::function<bool(Call)> dispatcher;
  std::function<bool(std::string_view, WindowEvent)> window_event;
  std::function<void(std::vector<std::string>, std::string)> second_instance;

  bool started = false;
  // Pages of hidden windows load once the first shown window (`leading`) has drawn a frame after
  // its page first listened for an event, so they do not compete with it for the web process
  // while it starts.
  WindowImpl* leading = nullptr;
  gulong leading_draw = 0;
  guint deferred_source = 0;
  std::atomic<int> exit_code{0};
  std::optional<std::string> fatal;

  ~Impl() {
    if (deferred_source) g_source_remove(deferred_source);
  }

  WindowImpl* find(std::string_view label) {
    for (auto& w : windows)
      if (w->alive && w->def.label == label) return w.get();
    return nullptr;
  }

  static std::string random_token() {
    std::string token;
    for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", g_random_int());
    return token;
  }

  // application.cpp: start-up and the single instance
  void start();
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data);

  // windows.cpp
  void create_window(const WindowDefinition& def);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_close(WebKitWebView*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  void hold_back_hidden_pages();
  void load_deferred_pages();
  void load_deferred_pages_after(guint ms);  // 0: when the loop is next idle
  void stop_watching_leading();
  static gboolean on_leading_draw(GtkWidget*, cairo_t*, gpointer data);

  // navigation.cpp: what a page may load, and links handed to the desktop
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  void open_external(const std::string& url);

  // scheme.cpp: the program's own URI scheme
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // bridge.cpp
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  void handle_call(WindowImpl& w, Call call);
  void facility(WindowImpl& w, Call& call, std::string_view inner);

  // events.cpp: hands one event to the listeners it concerns (target nothing: every listener).
  void deliver(const std::optional<std::string>& target, const std::string& event, const support::Json& payload);

  // automation.cpp: WebDriver
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
};

}  // namespace murrelix::shell
