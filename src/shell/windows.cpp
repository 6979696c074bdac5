// The windows of the context: a GTK window with one web view each, and the monitors.
#include <cmath>

#include "shell/application_impl.hpp"
#include "shell/bridge_script.hpp"
#include "support/uptime.hpp"

namespace murrelix::shell {

namespace {

bool is_absolute_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!(g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The page keeps time for a recording while its window is hidden in the tray; WebKit would
// slow a hidden page's timers to one tick in two seconds or worse.
void keep_timers_while_hidden(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// A transparent window's page (the overlay) animates; without damage information every
// animation frame composites the whole view again, not only what changed.
void composite_damage_only(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "UseDamagingInformationForCompositing")
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

void WindowImpl::show() {
  assert_main_thread();
  if (!alive) return;
  load_deferred_page();
  if (!def.focus || !def.focusable) {
    gtk_window_set_accept_focus(GTK_WINDOW(widget), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(widget), FALSE);
  }
  gtk_widget_show(widget);
}
void WindowImpl::hide() {
  assert_main_thread();
  if (alive) gtk_widget_hide(widget);
}
void WindowImpl::set_focus() {
  assert_main_thread();
  if (!alive) return;
  if (def.focusable) gtk_window_set_accept_focus(GTK_WINDOW(widget), TRUE);
  gtk_window_present(GTK_WINDOW(widget));
}
bool WindowImpl::is_visible() const {
  assert_main_thread();
  return alive && gtk_widget_get_visible(widget);
}
void WindowImpl::set_position_logical(double x, double y) {
  assert_main_thread();
  if (alive) gtk_window_move(GTK_WINDOW(widget), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}
void WindowImpl::set_always_on_top(bool on_top) {
  assert_main_thread();
  if (alive) gtk_window_set_keep_above(GTK_WINDOW(widget), on_top);
}
void WindowImpl::load_deferred_page() {
  if (!alive || !page_deferred) return;
  page_deferred = false;
  webkit_web_view_load_uri(view, start_url.c_str());
}

void WindowImpl::evaluate(const std::string& script) {
  assert_main_thread();
  if (alive) webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Application::Impl::create_window(const WindowDefinition& def) {
  auto w = std::make_unique<WindowImpl>();
  w->app = this;
  w->def = def;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->widget = win;
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_application(gw, gapp.get());
  gtk_window_set_title(gw, def.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(def.width), static_cast<int>(def.height));
  if (!def.resizable) {
    gtk_widget_set_size_request(win, static_cast<int>(def.width), static_cast<int>(def.height));
    gtk_window_set_resizable(gw, FALSE);
  }
  GdkGeometry geometry{};
  int hints = 0;
  if (def.min_width || def.min_height) {
    geometry.min_width = static_cast<int>(def.min_width.value_or(0));
    geometry.min_height = static_cast<int>(def.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (def.max_width || def.max_height) {
    geometry.max_width = static_cast<int>(def.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(def.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (def.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (def.x && def.y) gtk_window_move(gw, static_cast<int>(*def.x), static_cast<int>(*def.y));
  gtk_window_set_decorated(gw, def.decorations);
  gtk_window_set_deletable(gw, def.closable);
  gtk_window_set_keep_above(gw, def.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, def.skip_taskbar);
  if (!def.focus || !def.focusable) {
    // Showing this window must leave the keyboard focus where it is.
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_window_set_focus_on_map(gw, FALSE);
  }
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (!ctx.window_icon_rgba.empty() &&
      ctx.window_icon_rgba.size() ==
          static_cast<std::size_t>(ctx.window_icon_width) * ctx.window_icon_height * 4) {
    GBytes* bytes = g_bytes_new(ctx.window_icon_rgba.data(), ctx.window_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.window_icon_width,
                                                ctx.window_icon_height, ctx.window_icon_width * 4);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }

  // The page side of the bridge, with this window's label; one content manager per window so
  // that a message tells which window sent it.
  w->content.reset(webkit_user_content_manager_new());
  std::string script = bridge_script(kScheme, kChannel, token, def.label, ctx.global_script);
  std::string allow = std::string(kScheme) + "://*/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->content.get(), user_script);
  webkit_user_script_unref(user_script);
  std::string channel(kChannel);
  g_signal_connect(w->content.get(), "script-message-with-reply-received::murrelix", G_CALLBACK(on_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), channel.c_str(), nullptr);

  // Every further web view is related to the first one, so all pages share one web process.
  WebKitWebView* first = nullptr;
  for (auto& other : windows)
    if (other->alive) {
      first = other->view;
      break;
    }
  if (first) {
    // The automation flag comes with the related view.
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "user-content-manager", w->content.get(), nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                           w->content.get(), "is-controlled-by-automation", automation, nullptr));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  keep_timers_while_hidden(settings);
  // A page the window goes back to loads afresh: one kept in the back/forward cache would come
  // back with its pending calls and listeners, whose answers and events went to a later document.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (def.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
    composite_damage_only(settings);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  if (automation) g_signal_connect(w->view, "close", G_CALLBACK(on_close), w.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  if (is_absolute_url(def.url)) {
    w->start_url = def.url;
    w->foreign_start = !def.url.starts_with(std::string(kScheme) + ":");
  } else {
    std::string path = def.url;
    if (!path.starts_with('/')) path.insert(0, "/");
    w->start_url = fmt::format("{}://localhost{}", kScheme, path);
  }
  // A hidden window's own page waits while the first shown window's page starts (see
  // hold_back_hidden_pages).
  bool own_page = !w->foreign_start;
  if (!def.visible && own_page && leading)
    w->page_deferred = true;
  else
    webkit_web_view_load_uri(w->view, w->start_url.c_str());
  if (def.visible && own_page && !leading) leading = w.get();

  WindowImpl* raw = w.get();
  windows.push_back(std::move(w));
  if (def.visible) raw->show();
}

gboolean Application::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  auto& handler = w->app->window_event;
  if (handler && handler(w->def.label, WindowEvent::CloseRequested)) return TRUE;
  return FALSE;
}

void Application::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->alive = false;
  w->listeners.clear();
  if (w->reload_source) g_source_remove(w->reload_source);
  w->reload_source = 0;
}

// Every toggle of a dictation goes through the main page, so a page whose web process ended
// (crashed, killed, out of memory) loads again in a new one; the overlay shares that process and
// loads again too. Answers and events meant for the dead document go nowhere. A page that keeps
// ending its process is loaded again at most once in two seconds.
void Application::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                   gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->alive) return;
  w->listeners.clear();
  ++w->document;
  const char* what = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "ist abgestürzt"
                     : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "hat zu viel Speicher belegt"
                                                                          : "wurde beendet";
  log()->error("Der Webprozess des Fensters {} {}; die Seite wird neu geladen", w->def.label, what);
  // A page still held back loads when its time comes.
  if (w->page_deferred || w->reload_source) return;
  constexpr gint64 kMinGapUs = 2'000'000;
  gint64 since = g_get_monotonic_time() - w->last_reload;
  guint delay_ms = w->last_reload && since < kMinGapUs ? static_cast<guint>((kMinGapUs - since) / 1000) : 0;
  w->reload_source = g_timeout_add(
      delay_ms,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<WindowImpl*>(data);
        w->reload_source = 0;
        w->last_reload = g_get_monotonic_time();
        webkit_web_view_load_uri(w->view, w->start_url.c_str());
        return G_SOURCE_REMOVE;
      },
      w);
}

// A driven page is closed when WebDriver closes its browsing context (at the session's end
// too, and WebDriver waits for it) or when its script calls window.close(): the window goes
// with it, and the program ends with its last window.
void Application::Impl::on_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->alive) return;
  Impl* d = w->app;
  gtk_widget_destroy(w->widget);
  if (std::ranges::none_of(d->windows, [](auto& other) { return other->alive; }))
    g_application_quit(G_APPLICATION(d->gapp.get()));
}

void Application::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // A new document has none of the old page's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->listeners.clear();
    ++w->document;
  }
  if (!w->first_load_done) {
    static constexpr const char* kSteps[] = {"angefordert", "umgeleitet", "übernommen", "geladen"};
    support::startup_mark(fmt::format("Seite {} {}", w->def.label, kSteps[event]));
    w->first_load_done = event == WEBKIT_LOAD_FINISHED;
  }
}

void Application::Impl::hold_back_hidden_pages() {
  if (std::ranges::none_of(windows, [](auto& w) { return w->page_deferred; })) return;
  leading_draw = g_signal_connect_after(leading->view, "draw", G_CALLBACK(on_leading_draw), this);
  // A shown page that never listens, or is never drawn, holds nothing back for long.
  load_deferred_pages_after(ctx.held_page_timeout_ms);
}

void Application::Impl::stop_watching_leading() {
  if (leading_draw && leading->alive) g_signal_handler_disconnect(leading->view, leading_draw);
  leading_draw = 0;
}

void Application::Impl::load_deferred_pages_after(guint ms) {
  if (deferred_source) g_source_remove(deferred_source);
  auto load = +[](gpointer data) -> gboolean {
    auto* d = static_cast<Impl*>(data);
    d->deferred_source = 0;
    d->load_deferred_pages();
    return G_SOURCE_REMOVE;
  };
  deferred_source = ms ? g_timeout_add(ms, load, this) : g_idle_add(load, this);
}

gboolean Application::Impl::on_leading_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* d = static_cast<Impl*>(data);
  // A page listens for events once it is set up; draws before that may show its background
  // only (it asks its first questions long before it shows anything).
  if (!d->leading->listeners.empty()) {
    d->stop_watching_leading();
    d->load_deferred_pages_after(0);
  }
  return FALSE;
}

void Application::Impl::load_deferred_pages() {
  stop_watching_leading();
  if (deferred_source) g_source_remove(deferred_source);
  deferred_source = 0;
  for (auto& w : windows) w->load_deferred_page();
}

Window* Application::window(std::string_view label) {
  assert_main_thread();
  return impl_->find(label);
}

std::vector<Window*> Application::windows() {
  assert_main_thread();
  std::vector<Window*> out;
  for (auto& w : impl_->windows)
    if (w->alive) out.push_back(w.get());
  return out;
}

std::vector<Monitor> Application::monitors() {
  assert_main_thread();
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(m, &geometry);
    int scale = gdk_monitor_get_scale_factor(m);
    Monitor monitor;
    if (const char* model = gdk_monitor_get_model(m); model && *model) monitor.name = model;
    monitor.width = geometry.width * scale;
    monitor.height = geometry.height * scale;
    monitor.x = geometry.x * scale;
    monitor.y = geometry.y * scale;
    monitor.scale = scale;
    out.push_back(std::move(monitor));
  }
  return out;
}

}  // namespace murrelix::shell
