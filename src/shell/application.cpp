// The single instance over D-Bus, start-up and the application's lifetime.
#include <cstdlib>
#include <system_error>
#include <thread>

#include "shell/application_impl.hpp"
#include "support/uptime.hpp"

namespace murrelix::shell {

namespace {
Application* g_current = nullptr;
}

void Application::Impl::start() {
  g_application_hold(G_APPLICATION(gapp.get()));
  web_context = webkit_web_context_get_default();
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  for (const auto& def : ctx.windows)
    if (def.create) create_window(def);
  hold_back_hidden_pages();
  support::startup_mark("Fenster angelegt");

  if (setup) {
    auto result = setup(*self);
    support::startup_mark("Setup-Schritt beendet");
    if (!result) {
      fatal = result.error();
      exit_code = 1;
      g_application_quit(G_APPLICATION(gapp.get()));
    }
  }
}

int Application::Impl::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* d = static_cast<Impl*>(data);
  if (g_application_command_line_get_is_remote(line) || d->started) {
    if (d->second_instance) {
      std::vector<std::string> args;
      int argc = 0;
      gchar** argv = g_application_command_line_get_arguments(line, &argc);
      for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
      g_strfreev(argv);
      const gchar* cwd = g_application_command_line_get_cwd(line);
      d->second_instance(std::move(args), cwd ? cwd : "");
    }
    return 0;
  }
  d->started = true;
  d->start();
  return 0;
}

namespace {

// Whether another process owns the application's bus name.
bool instance_running(const std::string& identifier) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply, "(b)", &owned);
  return owned;
}

// The first web view asks the session bus where the accessibility bus is and waits for the
// answer before it starts its web process. Where that bus does not run yet, the question starts
// its launcher; asked here, on a thread of its own, the launcher starts while GTK sets up.
void start_accessibility_bus() {
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  if (address && *address) return;
  try {
    std::thread([] {
      g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!bus) return;
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the web view asks on its own, as it would anyway.
  }
}

}  // namespace

Application::Application(Context ctx) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->ctx = std::move(ctx);
  mark_main_thread();
  g_current = this;
}

Application::~Application() {
  for (auto& w : impl_->windows)
    if (w->alive) gtk_widget_destroy(w->widget);
  for (auto& w : impl_->windows) w->content.reset();
  impl_->gapp.reset();
  if (g_current == this) g_current = nullptr;
}

Application* Application::current() { return g_current; }

void Application::on_setup(std::function<std::expected<void, std::string>(Application&)> fn) {
  impl_->setup = std::move(fn);
}
void Application::on_command(std::function<bool(Call)> fn) { impl_->dispatcher = std::move(fn); }
void Application::on_window_event(std::function<bool(std::string_view, WindowEvent)> fn) {
  impl_->window_event = std::move(fn);
}
void Application::on_second_instance(std::function<void(std::vector<std::string>, std::string)> fn) {
  impl_->second_instance = std::move(fn);
}

std::expected<int, std::string> Application::run(int argc, char** argv) {
  auto& d = *impl_;
  if (d.gapp) return std::unexpected("Die Anwendung läuft bereits");
  if (!g_application_id_is_valid(d.ctx.identifier.c_str()))
    return std::unexpected(fmt::format("Ungültige Anwendungskennung: \"{}\"", d.ctx.identifier));
  const char* automation = std::getenv("MURRELIX_AUTOMATION");
  d.automation = automation && std::string_view(automation) == "1";
  start_accessibility_bus();

  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (d.automation) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  if (!d.ctx.product_name.empty()) g_set_application_name(d.ctx.product_name.c_str());
  d.gapp.reset(gtk_application_new(d.ctx.identifier.c_str(), flags));
  g_signal_connect(d.gapp.get(), "command-line", G_CALLBACK(Impl::on_command_line), &d);

  // GTK ends the process itself when it starts without a display; find out first, and whether
  // this start would only hand over to a running instance (which needs no display).
  // The program reads no options, GTK's own (--display, --gtk-module, ...) included.
  bool have_display = gtk_init_check(nullptr, nullptr);
  support::startup_mark("GTK bereit");
  if (!have_display && ((flags & G_APPLICATION_NON_UNIQUE) || !instance_running(d.ctx.identifier))) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("Keine grafische Anzeige verfügbar (DISPLAY={})", display ? display : ""));
  }

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(d.gapp.get()), nullptr, &error)) {
    // Without a session bus there is no hand-over; run on as the only instance.
    log()->warn("Einzelinstanz nicht verfügbar: {}", error ? error->message : "");
    g_clear_error(&error);
    g_application_set_flags(G_APPLICATION(d.gapp.get()),
                            static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(G_APPLICATION(d.gapp.get()), nullptr, &error)) {
      std::string text = error ? error->message : "Registrierung fehlgeschlagen";
      g_clear_error(&error);
      return std::unexpected(text);
    }
  }

  support::startup_mark("Einzelinstanz registriert");
  int status = g_application_run(G_APPLICATION(d.gapp.get()), argc, argv);
  d.tray.remove_files();
  // Events still queued for pages that no longer exist are dropped with them.
  if (d.fatal) return std::unexpected(*d.fatal);
  if (d.started) return d.exit_code.load();
  return status;
}

void Application::exit(int code) {
  impl_->exit_code = code;
  post_to_main([d = impl_.get()] {
    if (d->gapp) g_application_quit(G_APPLICATION(d->gapp.get()));
  });
}

Tray& Application::tray() { return impl_->tray; }
Hotkeys& Application::hotkeys() { return impl_->hotkeys; }

const Context& Application::context() const { return impl_->ctx; }

}  // namespace murrelix::shell
