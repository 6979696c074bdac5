// The bridge: page calls, their answers, and the shell's own "plugin:" commands.
#include <algorithm>
#include <array>
#include <mutex>

#include "shell/application_impl.hpp"
#include "support/uptime.hpp"

namespace murrelix::shell {

std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}
std::string argument_missing(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: missing required key {}", key, command, key);
}
std::string argument_invalid(std::string_view command, std::string_view key, std::string_view msg) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, msg);
}
std::string command_not_allowed(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

namespace {

// The single answer to one page call; the last copy of a Call that goes away unanswered
// rejects it, so no promise in the page waits for ever.
//
// No JavaScript value or context outlives the message handler: WebKit drops the context of a
// script message once it has been idle for a while, and a reply built in it later tears the
// engine down. An answer given while the handler still runs goes back as the message's reply;
// a later one is handed to the calling document by script, like an event.
struct Responder {
  Application::Impl* app;
  WindowImpl* window;
  std::uint64_t document;
  std::int64_t id;
  std::string name;
  std::mutex mutex;
  bool done = false;
  bool in_handler = true;
  std::optional<std::string> immediate;

  Responder(WindowImpl* w, std::int64_t call_id, std::string n)
      : app(w->app), window(w), document(w->document), id(call_id), name(std::move(n)) {}
  ~Responder() {
    if (!done) answer(false, support::Json(fmt::format("Command {} was not answered", name)));
  }
  void answer(bool ok, support::Json value) {
    support::Json envelope = ok ? support::Json{{"ok", true}, {"value", std::move(value)}}
                                : support::Json{{"ok", false}, {"error", std::move(value)}};
    std::string text = support::to_compact(envelope);
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      if (in_handler && is_main_thread()) {
        immediate = std::move(text);
        return;
      }
    }
    auto later = [w = window, document = document, id = id, text = std::move(text)] {
      // Only the document that called gets the answer; a window that closed or moved on to
      // another page drops it.
      if (!Application::current() || !w->alive || w->document != document || !w->shows_own_page()) return;
      w->evaluate(fmt::format("window.__murrelixInternals&&window.__murrelixInternals.settle({},{},{})",
                              support::to_compact(support::Json(w->app->token)), id,
                              support::to_compact(support::Json(text))));
    };
    post_to_main(std::move(later));
  }
  // The end of the message handler: what goes back as the message's own reply.
  std::string leave_handler() {
    std::lock_guard lock(mutex);
    in_handler = false;
    return immediate ? *immediate : std::string(R"({"pending":true})");
  }
};

Call make_call(std::string name, support::Json args, std::string label, std::shared_ptr<Responder> responder) {
  Call call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.window_label = std::move(label);
  call.resolve = [responder](support::Json v) { responder->answer(true, std::move(v)); };
  call.reject = [responder](std::string e) { responder->answer(false, support::Json(std::move(e))); };
  return call;
}

// Inside the handler only, where the message's context is the one WebKit expects.
void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

}  // namespace

gboolean Application::Impl::on_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  Impl* d = w->app;
  auto refuse = [&](const std::string& why) {
    reply_now(reply, value, support::to_compact(support::Json{{"ok", false}, {"error", why}}));
    return TRUE;
  };
  // Only the program's own pages in its own windows speak to it, and only with the token that
  // the injected script holds.
  if (!w->alive || !w->shows_own_page() || !jsc_value_is_string(value)) return refuse("Zugriff verweigert");
  gchar* raw = jsc_value_to_string(value);
  auto parsed = support::parse_strict(raw ? raw : "");
  g_free(raw);
  if (!parsed || !parsed->is_object() || !parsed->contains("token") || !(*parsed)["token"].is_string() ||
      (*parsed)["token"].get<std::string>() != d->token || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
    return refuse("Zugriff verweigert");
  // The page's number for the call, under which a later answer finds its promise.
  if (!parsed->contains("id") || !(*parsed)["id"].is_number_integer() || (*parsed)["id"].get<std::int64_t>() < 1)
    return refuse("Zugriff verweigert");
  std::string name = (*parsed)["cmd"].get<std::string>();
  std::int64_t id = (*parsed)["id"].get<std::int64_t>();
  support::Json args = parsed->contains("args") ? (*parsed)["args"] : support::Json::object();
  if (args.is_null()) args = support::Json::object();

  auto responder = std::make_shared<Responder>(w, id, name);
  d->handle_call(*w, make_call(name, std::move(args), w->def.label, responder));
  reply_now(reply, value, responder->leave_handler());
  return TRUE;
}

void Application::Impl::handle_call(WindowImpl& w, Call call) {
  if (call.name.starts_with("plugin:")) {
    std::string_view inner = std::string_view(call.name).substr(7);
    if (!ctx.permitted || !ctx.permitted(inner)) {
      call.reject(command_not_allowed(call.name));
      return;
    }
    facility(w, call, inner);
    return;
  }
  if (dispatcher && dispatcher(call)) return;
  call.reject(command_not_found(call.name));
}

namespace {

// One "plugin:" call as its handler sees it. The argument readers answer the call themselves
// when an argument is missing or of the wrong type.
struct Facility {
  Application::Impl& app;
  WindowImpl& window;  // the calling one
  Call& call;
  const support::Json& args = call.args;

  std::optional<std::string> text_arg(const char* key) const {
    if (!args.is_object() || !args.contains(key)) {
      call.reject(argument_missing(call.name, key));
      return std::nullopt;
    }
    if (!args[key].is_string()) {
      call.reject(argument_invalid(call.name, key, fmt::format("invalid type: {}, expected a string",
                                                               support::describe(args[key]))));
      return std::nullopt;
    }
    return args[key].get<std::string>();
  }
  std::optional<std::int64_t> integer_arg(const char* key) const {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer()) {
      call.reject(argument_missing(call.name, key));
      return std::nullopt;
    }
    return args[key].get<std::int64_t>();
  }
  static std::optional<std::string> target_of(const support::Json& t) {
    if (t.is_string()) return t.get<std::string>();
    if (t.is_object() && t.contains("label") && t["label"].is_string()) return t["label"].get<std::string>();
    return std::nullopt;
  }
  // The window named by "label", else the calling one.
  WindowImpl* window_arg() const {
    if (args.is_object() && args.contains("label") && args["label"].is_string())
      return app.find(args["label"].get<std::string>());
    return &window;
  }
  // Acts on window_arg() and answers with what act returns.
  template <typename Act>
  void on_window(Act act) const {
    WindowImpl* target = window_arg();
    if (!target) {
      call.reject("Fenster nicht gefunden");
      return;
    }
    call.resolve(act(*target));
  }
};

struct FacilityCommand {
  std::string_view name;
  void (*body)(const Facility& f);
};

// The shell's own commands behind "plugin:": name, body.
const std::array kFacilities = std::to_array<FacilityCommand>({
    {"event|listen",
     [](const Facility& f) {
       auto event = f.text_arg("event");
       if (!event) return;
       auto id = f.integer_arg("handler");
       if (!id) return;
       std::optional<std::string> target;
       if (f.args.contains("target")) target = Facility::target_of(f.args["target"]);
       f.window.listeners.push_back({*event, target, *id});
       // A page's listeners mark the point from which the program's events reach it.
       support::startup_mark(fmt::format("Seite {} hört auf {}", f.window.def.label, *event));
       f.call.resolve(*id);
     }},
    {"event|unlisten",
     [](const Facility& f) {
       auto event = f.text_arg("event");
       if (!event) return;
       auto id = f.integer_arg("eventId");
       if (!id) return;
       std::erase_if(f.window.listeners, [&](const Listener& l) { return l.id == *id && l.event == *event; });
       f.call.resolve(nullptr);
     }},
    {"event|emit",
     [](const Facility& f) {
       auto event = f.text_arg("event");
       if (!event) return;
       f.app.deliver(std::nullopt, *event, f.args.value("payload", support::Json()));
       f.call.resolve(nullptr);
     }},
    {"event|emit_to",
     [](const Facility& f) {
       auto event = f.text_arg("event");
       if (!event) return;
       auto target = f.args.contains("target") ? Facility::target_of(f.args["target"]) : std::nullopt;
       if (!target) {
         f.call.reject(argument_missing(f.call.name, "target"));
         return;
       }
       f.app.deliver(*target, *event, f.args.value("payload", support::Json()));
       f.call.resolve(nullptr);
     }},
    {"shell|open",
     [](const Facility& f) {
       auto path = f.text_arg("path");
       if (!path) return;
       if (auto opened = f.app.self->open_link(*path); !opened) f.call.reject(opened.error());
       else f.call.resolve(nullptr);
     }},
    {"app|name", [](const Facility& f) { f.call.resolve(f.app.ctx.product_name); }},
    {"app|version", [](const Facility& f) { f.call.resolve(f.app.ctx.version); }},
    {"app|identifier", [](const Facility& f) { f.call.resolve(f.app.ctx.identifier); }},
    {"window|show",
     [](const Facility& f) { f.on_window([](WindowImpl& t) -> support::Json { t.show(); return nullptr; }); }},
    {"window|hide",
     [](const Facility& f) { f.on_window([](WindowImpl& t) -> support::Json { t.hide(); return nullptr; }); }},
    {"window|set_focus",
     [](const Facility& f) { f.on_window([](WindowImpl& t) -> support::Json { t.set_focus(); return nullptr; }); }},
    {"window|is_visible",
     [](const Facility& f) { f.on_window([](WindowImpl& t) -> support::Json { return t.is_visible(); }); }},
    {"notification|is_permission_granted", [](const Facility& f) { f.call.resolve(true); }},
    {"notification|request_permission", [](const Facility& f) { f.call.resolve("granted"); }},
    {"notification|permission_state", [](const Facility& f) { f.call.resolve("granted"); }},
    {"notification|notify",
     [](const Facility& f) {
       const support::Json& a = f.args;
       const support::Json& o = a.contains("options") && a["options"].is_object() ? a["options"] : a;
       std::string title =
           o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : f.app.ctx.product_name;
       GNotification* n = g_notification_new(title.c_str());
       if (o.contains("body") && o["body"].is_string())
         g_notification_set_body(n, o["body"].get<std::string>().c_str());
       g_application_send_notification(G_APPLICATION(f.app.gapp.get()), nullptr, n);
       g_object_unref(n);
       f.call.resolve(nullptr);
     }},
});

}  // namespace

void Application::Impl::facility(WindowImpl& w, Call& call, std::string_view inner) {
  auto it = std::ranges::find(kFacilities, inner, &FacilityCommand::name);
  if (it == kFacilities.end()) {
    call.reject(command_not_found(call.name));
    return;
  }
  it->body(Facility{*this, w, call});
}

}  // namespace murrelix::shell
