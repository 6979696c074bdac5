// The shell in a real desktop session: one Application with two small pages, driven through its
// real web views, X server and session bus. The test binary runs its tests inside the
// application's main loop (see main below).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/web_pump.hpp"
#include "shell/app.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

#include <curl/curl.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

using namespace murrelix;
using namespace murrelix::shell;
using support::Json;

namespace {

Application* g_app = nullptr;
std::string g_app_id;
std::string g_self;

std::mutex g_log_mutex;
std::vector<std::string> g_requested_paths;
std::vector<std::string> g_commands;
std::vector<std::pair<std::vector<std::string>, std::string>> g_second_starts;
std::vector<Call> g_held;  // calls of "held", answered when a test says so (main thread)

const std::map<std::string, std::string> kFiles = {
    {"/main.html",
     "<!doctype html><html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"/mod.js\"></script>"
     "</head><body>main <a id=\"away\" href=\"https://example.invalid/\">away</a></body></html>"},
    {"/overlay.html", "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>overlay</body></html>"},
    {"/mod.js", "window.moduleRan = true;"},
    {"/with space.txt", "spaced"},
};

std::optional<Asset> resolve(std::string_view path) {
  {
    std::lock_guard lock(g_log_mutex);
    g_requested_paths.emplace_back(path);
  }
  std::string key(path);
  if (key.empty() || key == "/") key = "/main.html";
  auto it = kFiles.find(key);
  if (it == kFiles.end()) return std::nullopt;
  return Asset{it->second, key.ends_with(".html") ? "text/html" : key.ends_with(".js") ? "text/javascript" : "", {}};
}

// The permission set of the test: the commands the bridge script itself uses and two more.
bool permitted(std::string_view command) {
  return command == "event|listen" || command == "event|unlisten" || command == "event|emit" ||
         command == "event|emit_to" || command == "shell|open" || command == "menu|new";
}

// Records the navigations the views' "decide-policy" signal is emitted for. The hook runs as
// the emission starts, before the program's handler, which decides within the same emission.
struct PolicyWatch {
  std::vector<std::string> seen;
  gulong hook = 0;
  guint signal = 0;
  PolicyWatch() {
    signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    hook = g_signal_add_emission_hook(
        signal, 0,
        +[](GSignalInvocationHint*, guint n, const GValue* params, gpointer data) -> gboolean {
          if (n < 2) return TRUE;
          auto* decision = g_value_get_object(&params[1]);
          if (WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            static_cast<PolicyWatch*>(data)->seen.emplace_back(uri ? uri : "");
          }
          return TRUE;
        },
        this, nullptr);
  }
  ~PolicyWatch() { g_signal_remove_emission_hook(signal, hook); }
  PolicyWatch(const PolicyWatch&) = delete;
  PolicyWatch& operator=(const PolicyWatch&) = delete;
  // Whether a decision on `uri` was asked for (and so made) within the bound.
  bool decided(const std::string& uri) {
    bool ok = murrelix::testing::pump_until([&] { return std::ranges::find(seen, uri) != seen.end(); }, 30);
    murrelix::testing::pump_pending();
    return ok;
  }
};

Context test_context(const std::string& id) {
  Context ctx;
  ctx.product_name = "Murrelix";
  ctx.version = "1.0.0";
  ctx.identifier = id;
  WindowDefinition main;
  main.label = "main";
  main.title = "Murrelix";
  main.url = "main.html";
  main.width = 380;
  main.height = 770;
  main.min_width = 380;
  main.min_height = 500;
  main.center = true;
  WindowDefinition overlay;
  overlay.label = "overlay";
  overlay.url = "/overlay.html";
  overlay.width = 380;
  overlay.height = 100;
  overlay.visible = false;
  overlay.focus = false;
  overlay.resizable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.shadow = false;
  WindowDefinition foreign;
  foreign.label = "foreign";
  foreign.url = "data:text/html,<!doctype html><p>somewhere else</p>";
  foreign.width = 200;
  foreign.height = 100;
  foreign.visible = false;
  ctx.windows = {main, overlay, foreign};
  ctx.assets = resolve;
  ctx.permitted = permitted;
  return ctx;
}

using murrelix::testing::js;
using murrelix::testing::pump_pending;
using murrelix::testing::pump_until;

WebKitWebView* view_of(const char* label) {
  shell::Window* w = g_app->window(label);
  return w ? w->web_view() : nullptr;
}

bool page_ready(const char* label, const char* check = "typeof window.murrelix === 'object'") {
  return pump_until([&] {
    auto r = js(view_of(label), std::string("return document.readyState === 'complete' && (") + check + ");");
    return r && r->is_boolean() && r->get<bool>();
  }, 30);
}

#define REQUIRE_SESSION() \
  if (!g_app) GTEST_SKIP() << "needs the desktop session (MURRELIX_SESSION)"

::Window xid(const char* label) { return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(g_app->window(label)->gtk_window()))); }

std::vector<std::string> net_wm_state(::Window w) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Atom type;
  int format;
  unsigned long n, rest;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &n,
                         &rest, &data) == Success && data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      char* name = XGetAtomName(dpy, atoms[i]);
      out.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return out;
}

}  // namespace

// Work posted to the main thread that throws, from another thread and after a delay: the loop
// and the posts behind it run on.
TEST(ShellMainLoop, PostedWorkThatThrowsLeavesTheLoopRunning) {
  REQUIRE_SESSION();
  bool after_post = false, after_timer = false;
  std::thread([&] {
    shell::post_to_main([] { throw std::bad_alloc(); });
    shell::post_to_main([&] { after_post = true; });
  }).join();
  shell::post_to_main_after(std::chrono::milliseconds(10), [] { throw std::runtime_error("kaputt"); });
  shell::post_to_main_after(std::chrono::milliseconds(20), [&] { after_timer = true; });
  EXPECT_TRUE(pump_until([&] { return after_post && after_timer; }));
}

TEST(ShellWindows, MainWindowMappedAtItsSizeWithItsMinimum) {
  REQUIRE_SESSION();
  GtkWidget* main = GTK_WIDGET(g_app->window("main")->gtk_window());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main); }));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XWindowAttributes attrs;
  ASSERT_TRUE(pump_until([&] {
    XGetWindowAttributes(dpy, xid("main"), &attrs);
    return attrs.width == 380 && attrs.height == 770;
  })) << attrs.width << "x" << attrs.height;
  XSizeHints hints;
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, xid("main"), &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 380);
  EXPECT_EQ(hints.min_height, 500);
  EXPECT_TRUE(g_app->window("main")->is_visible());
  EXPECT_EQ(g_app->window("nope"), nullptr);
}

TEST(ShellWindows, OverlayHiddenUndecoratedOnTopNotInTaskbarRgbaAndNeverTakesFocus) {
  REQUIRE_SESSION();
  shell::Window* overlay = g_app->window("overlay");
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(overlay->is_visible());
  overlay->set_position_logical(770, 956);
  overlay->show();
  GtkWidget* widget = GTK_WIDGET(overlay->gtk_window());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget); }));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSync(dpy, False);
  ::Window w = xid("overlay");

  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, w, &attrs);
  EXPECT_EQ(attrs.depth, 32);
  EXPECT_EQ(attrs.width, 380);
  EXPECT_EQ(attrs.height, 100);

  auto state = net_wm_state(w);
  auto has = [&](const char* atom) { return std::find(state.begin(), state.end(), atom) != state.end(); };
  EXPECT_TRUE(has("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has("_NET_WM_STATE_SKIP_TASKBAR"));

  XWMHints* wm = XGetWMHints(dpy, w);
  ASSERT_NE(wm, nullptr);
  EXPECT_TRUE((wm->flags & InputHint) && !wm->input) << "the overlay must not accept the keyboard focus";
  XFree(wm);
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(widget)));

  // Undecorated as the window manager sees it: Motif hints without decorations.
  Atom type;
  int format;
  unsigned long n, rest;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, w, XInternAtom(dpy, "_MOTIF_WM_HINTS", False), 0, 5, False, AnyPropertyType, &type,
                               &format, &n, &rest, &data),
            Success);
  ASSERT_NE(data, nullptr);
  auto* motif = reinterpret_cast<unsigned long*>(data);
  EXPECT_TRUE(motif[0] & 2);  // decorations field present
  EXPECT_EQ(motif[2], 0u);    // no decorations
  XFree(data);

  overlay->hide();
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(widget); }));
}

TEST(ShellWindows, CloseRequestGoesToTheHandlerWhichHides) {
  REQUIRE_SESSION();
  shell::Window* main = g_app->window("main");
  main->show();
  ASSERT_TRUE(pump_until([&] { return main->is_visible(); }));
  gtk_window_close(main->gtk_window());
  ASSERT_TRUE(pump_until([&] { return !main->is_visible(); }));
  pump_pending();
  EXPECT_EQ(g_app->window("main"), main) << "the window must survive its close request";
  main->show();
  main->set_focus();
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main->gtk_window())); }));
}

TEST(ShellBridge, InvokeRoundTripResolvesAndRejectsWithPlainText) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  auto r = js(view_of("main"), R"(
    const value = await window.murrelix.core.invoke('echo', { a: [1, "zwei"], b: null });
    const later = await window.murrelix.core.invoke('echo_later', { n: 7 });
    let error = null;
    try { await window.murrelix.core.invoke('fail', {}); } catch (e) { error = e; }
    return { value, later, error, type: typeof error, module: window.moduleRan === true };
  )");
  ASSERT_TRUE(r) << r.error();
  // Key order is lost on the way out of the page; compare as plain values.
  EXPECT_EQ(nlohmann::json::parse((*r)["value"].dump()),
            nlohmann::json::parse(R"({"window":"main","args":{"a":[1,"zwei"],"b":null}})"));
  EXPECT_EQ((*r)["later"], Json::parse(R"({"n":7})"));
  EXPECT_EQ((*r)["error"], "Das ging schief");
  EXPECT_EQ((*r)["type"], "string");
  EXPECT_EQ((*r)["module"], true) << "module scripts from the own scheme must run";
}

TEST(ShellBridge, UnknownAndRefusedCommandsAnswerWithTheShellTexts) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("overlay"));
  auto r = js(view_of("overlay"), R"(
    const texts = [];
    for (const name of ['nope', 'Echo', 'plugin:shell|execute', 'plugin:window|set_always_on_top', 'plugin:menu|new',
                        'plugin:event|listen']) {
      try { await window.__murrelixInternals.invoke(name, {}); texts.push('resolved'); }
      catch (e) { texts.push(e); }
    }
    return texts;
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"([
    "Command nope not found",
    "Command Echo not found",
    "Command plugin:shell|execute not allowed by ACL",
    "Command plugin:window|set_always_on_top not allowed by ACL",
    "Command plugin:menu|new not found",
    "invalid args `event` for command `plugin:event|listen`: missing required key event"
  ])"));
}

// A call that the program takes and lets go unanswered is rejected, while its message is
// handled and later, so no promise in the page waits for ever.
TEST(ShellBridge, ACallLeftUnansweredIsRejected) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  auto r = js(view_of("main"), R"(
    const texts = [];
    for (const name of ['dropped', 'dropped_later']) {
      try { await window.murrelix.core.invoke(name, {}); texts.push('resolved'); }
      catch (e) { texts.push(e); }
    }
    return texts;
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"(["Command dropped was not answered", "Command dropped_later was not answered"])"));
}

// An answer that comes after the call's handler has long returned reaches the document that
// called, under its own call, and nothing else: not a later document of the same window, not a
// call the page's scripts try to settle themselves. An answer from another thread arrives too.
TEST(ShellBridge, LateAnswersReachOnlyTheDocumentThatCalled) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  g_held.clear();
  auto start = [](const char* tag) {
    return js(view_of("main"), fmt::format(R"(
      window.__late = window.__late || {{}};
      window.murrelix.core.invoke('held', {{}}).then(v => {{ window.__late['{0}'] = {{ok: v}}; }},
                                                  e => {{ window.__late['{0}'] = {{err: e}}; }});
      return true;)", tag));
  };
  auto late = [] { return js(view_of("main"), "return window.__late || null;"); };
  ASSERT_TRUE(start("old"));
  ASSERT_TRUE(pump_until([] { return g_held.size() == 1; }));

  // The page reloads; the new document makes a call of the same number.
  webkit_web_view_reload(view_of("main"));
  ASSERT_TRUE(pump_until([] { return js(view_of("main"), "return window.__late === undefined;").value_or(Json()) == Json(true); }, 30));
  ASSERT_TRUE(page_ready("main"));
  ASSERT_TRUE(start("new"));
  ASSERT_TRUE(start("spoofed"));
  ASSERT_TRUE(pump_until([] { return g_held.size() == 3; }));

  // The page's own scripts cannot settle a waiting call.
  ASSERT_TRUE(js(view_of("main"), R"(
    for (let id = 0; id < 10; ++id) window.__murrelixInternals.settle('guess', id, {ok: true, value: 'forged'});
    return true;)"));
  g_held[0].resolve("for the old page");
  g_held[1].resolve("for the new page");
  std::thread([call = g_held[2]] { call.reject("from a worker"); }).join();
  ASSERT_TRUE(pump_until([&] {
    auto r = late();
    return r && r->is_object() && r->size() == 2;
  }));
  // A stray answer for the old page would have come first (answers keep their order).
  EXPECT_EQ(nlohmann::json::parse(late().value().dump()),
            nlohmann::json::parse(R"({"new":{"ok":"for the new page"},"spoofed":{"err":"from a worker"}})"));
  g_held.clear();
}

// A key "__proto__" is plain data in an answer and an event, whether the answer comes at once
// or later: the page gets both as JSON text, never as a script literal.
TEST(ShellBridge, ProtoKeysArriveAsDataInImmediateAndLateAnswersAndEvents) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  g_held.clear();
  const char* value = R"({"__proto__":{"polluted":true},"x":1})";
  auto started = js(view_of("main"), fmt::format(R"(
    window.__proto = {{}};
    const look = (v) => ({{ own: Object.keys(v), inherited: v.polluted === true,
                            plain: Object.getPrototypeOf(v) === Object.prototype }});
    await window.murrelix.event.listen('proto', (e) => {{ window.__proto.event = look(e.payload); }});
    window.murrelix.core.invoke('held', {{}}).then((v) => {{ window.__proto.late = look(v); }});
    const now = await window.murrelix.core.invoke('echo', JSON.parse({}));
    window.__proto.immediate = look(now.args);
    return true;)", support::to_compact(Json(value))));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(pump_until([] { return g_held.size() == 1; }));
  g_held[0].resolve(Json::parse(value));
  std::thread([&] { g_app->emit("proto", Json::parse(value)); }).join();
  Json got;
  ASSERT_TRUE(pump_until([&] {
    auto r = js(view_of("main"), "return window.__proto;");
    got = r ? *r : Json();
    return got.is_object() && got.size() == 3;
  }));
  const auto expected = nlohmann::json::parse(R"({"own":["__proto__","x"],"inherited":false,"plain":true})");
  for (const char* how : {"immediate", "late", "event"}) EXPECT_EQ(nlohmann::json::parse(got[how].dump()), expected) << how;
  g_held.clear();
}

TEST(ShellEvents, EmitReachesBothPagesAndEmitToOnlyItsTarget) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  ASSERT_TRUE(page_ready("overlay"));
  const char* subscribe = R"(
    window.got = [];
    await window.murrelix.event.listen('ping', (e) => window.got.push(['ping', e.event, e.payload]));
    await window.murrelix.event.listen('state', (e) => window.got.push(['state', e.payload]),
                                       { target: window.murrelix.window.label });
    const stop = await window.murrelix.event.listen('gone', (e) => window.got.push(['gone']));
    await stop();
    return true;
  )";
  ASSERT_TRUE(js(view_of("main"), subscribe));
  ASSERT_TRUE(js(view_of("overlay"), subscribe));

  // From a worker thread, as the program's tasks do.
  std::thread([] {
    g_app->emit("ping", Json{{"n", 1}});
    g_app->emit_to("overlay", "state", "recording");
    g_app->emit("gone", nullptr);
    g_app->emit("ping", "zwei");
  }).join();

  auto got = [](const char* label) {
    Json result;
    pump_until([&] {
      auto r = js(view_of(label), "return window.got;");
      result = r ? *r : Json();
      return result.is_array() && result.size() >= (std::string(label) == "overlay" ? 3u : 2u);
    });
    // Delivered in the order sent: with the last one there, every event before it is too.
    pump_pending();
    auto r = js(view_of(label), "return window.got;");
    return r ? *r : Json();
  };
  EXPECT_EQ(got("main"), Json::parse(R"([["ping","ping",{"n":1}],["ping","ping","zwei"]])"));
  EXPECT_EQ(got("overlay"), Json::parse(R"([["ping","ping",{"n":1}],["state","recording"],["ping","ping","zwei"]])"));

  // A page's own emit goes through the shell to every listener.
  ASSERT_TRUE(js(view_of("overlay"), "await window.murrelix.event.emit('ping', 3); return true;"));
  EXPECT_TRUE(pump_until([&] {
    auto r = js(view_of("main"), "return window.got.length;");
    return r && *r == 3;
  }));
}

// Event names and payloads end up inside a script run in the page: quotes, line separators and
// script-closing text must arrive as plain data.
TEST(ShellEvents, AwkwardNamesAndPayloadsArriveUnchanged) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  const std::string name = "a'b\"c\\d\u2028e</script>";
  const Json payload = {{"text", "zeile\u2029zwei\n'\");alert(1);//"}, {"nul", std::string("x\0y", 3)}};
  auto listening = js(view_of("main"), fmt::format(R"(
    window.awkward = [];
    await window.murrelix.event.listen({}, (e) => window.awkward.push([e.event, e.payload]));
    return true;
  )", support::to_compact(Json(name))));
  ASSERT_TRUE(listening) << listening.error();
  std::thread([&] { g_app->emit(name, payload); }).join();
  Json got;
  ASSERT_TRUE(pump_until([&] {
    auto r = js(view_of("main"), "return window.awkward;");
    got = r ? *r : Json();
    return got.is_array() && !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], name);
  EXPECT_EQ(nlohmann::json::parse(got[0][1].dump()), nlohmann::json::parse(payload.dump()));
}

TEST(ShellBridge, PagesOfOtherOriginsGetNothingAndNavigationAwayIsRefused) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("foreign", "true"));
  std::size_t commands_before;
  {
    std::lock_guard lock(g_log_mutex);
    commands_before = g_commands.size();
  }
  auto r = js(view_of("foreign"), R"(
    const globals = [typeof window.murrelix, typeof window.__murrelixInternals];
    let forged = null;
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murrelix;
    if (handler) {
      forged = await handler.postMessage(JSON.stringify({ token: 'guess', cmd: 'echo', args: {} }));
    }
    return { globals, forged };
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["globals"], Json::parse(R"(["undefined","undefined"])"));
  if (!(*r)["forged"].is_null()) {
    auto reply = Json::parse((*r)["forged"].get<std::string>());
    EXPECT_EQ(reply["ok"], false);
  }
  {
    std::lock_guard lock(g_log_mutex);
    EXPECT_EQ(g_commands.size(), commands_before) << "a foreign page reached the dispatcher";
  }

  // An own page with a guessed token is refused too.
  ASSERT_TRUE(page_ready("main"));
  auto guessed = js(view_of("main"), R"(
    return JSON.parse(await window.webkit.messageHandlers.murrelix.postMessage(
      JSON.stringify({ token: 'guess', cmd: 'echo', args: {} })));
  )");
  ASSERT_TRUE(guessed) << guessed.error();
  EXPECT_EQ((*guessed)["ok"], false);

  // Navigating the main page away stays on the program's page: once the program has decided on
  // each navigation, the view still shows it.
  PolicyWatch watch;
  ASSERT_TRUE(js(view_of("main"), "document.getElementById('away').click(); location.href = 'https://example.invalid/x'; return true;"));
  EXPECT_TRUE(watch.decided("https://example.invalid/x"));
  EXPECT_STREQ(webkit_web_view_get_uri(view_of("main")), "murrelix://localhost/main.html");
  EXPECT_TRUE(page_ready("main"));
  // Nor to a blank page, from the page or from the program.
  ASSERT_TRUE(js(view_of("main"), "location.href = 'about:blank'; return true;"));
  EXPECT_TRUE(watch.decided("about:blank"));
  EXPECT_STREQ(webkit_web_view_get_uri(view_of("main")), "murrelix://localhost/main.html");
  watch.seen.clear();
  webkit_web_view_load_uri(view_of("main"), "about:blank");
  EXPECT_TRUE(watch.decided("about:blank"));
  EXPECT_STREQ(webkit_web_view_get_uri(view_of("main")), "murrelix://localhost/main.html");
  EXPECT_TRUE(page_ready("main"));
}

TEST(ShellAssets, RequestPathsArriveDecoded) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  auto r = js(view_of("main"), R"(
    const spaced = await fetch('/with%20space.txt');
    const ok = await spaced.text();
    const missing = await fetch('/nothing-here').then(r => 'status ' + r.status, e => 'failed');
    // Scripts and styles fetched by the page see the type the documents get.
    const types = [(await fetch('/mod.js')).headers.get('content-type'),
                   (await fetch('/overlay.html')).headers.get('content-type'),
                   spaced.headers.get('content-type')];
    return { ok, missing, types };
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], "spaced");
  EXPECT_EQ((*r)["missing"], "failed");
  EXPECT_EQ((*r)["types"], Json::parse(R"(["text/javascript","text/html","text/plain"])"));
  std::lock_guard lock(g_log_mutex);
  EXPECT_NE(std::find(g_requested_paths.begin(), g_requested_paths.end(), "/with space.txt"), g_requested_paths.end());
}

TEST(ShellLinks, OnlyMailTelephoneAndWebTargetsPassTheRule) {
  REQUIRE_SESSION();
  for (const char* refused : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "murrelix://localhost/",
                              "https://", "smb://host/share", "ftp://example.com/"}) {
    auto opened = g_app->open_link(refused);
    ASSERT_FALSE(opened) << refused;
    EXPECT_NE(opened.error().find("darf nicht geöffnet werden"), std::string::npos) << opened.error();
  }
  ASSERT_TRUE(page_ready("main"));
  auto r = js(view_of("main"), R"(
    try { await window.murrelix.shell.open('file:///etc/passwd'); return 'opened'; } catch (e) { return e; }
  )");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Dieser Link darf nicht geöffnet werden: file:///etc/passwd");
}

TEST(ShellMonitors, ReportsTheXvfbScreen) {
  REQUIRE_SESSION();
  auto monitors = g_app->monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].width, 1920);
  EXPECT_EQ(monitors[0].height, 1080);
  EXPECT_EQ(monitors[0].x, 0);
  EXPECT_EQ(monitors[0].y, 0);
  EXPECT_EQ(monitors[0].scale, 1.0);
}

TEST(ShellHotkeys, XdotoolPressAndReleaseReachTheHandlerOnItsThread) {
  REQUIRE_SESSION();
  auto shortcut = parse_accelerator("super+shift+k");
  ASSERT_TRUE(shortcut);
  std::mutex m;
  std::vector<KeyState> states;
  std::atomic<bool> on_main{false};
  auto registered = g_app->hotkeys().register_shortcut(*shortcut, [&](const Shortcut& s, KeyState state) {
    if (is_main_thread()) on_main = true;
    std::lock_guard lock(m);
    if (s == *shortcut) states.push_back(state);
  });
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_TRUE(g_app->hotkeys().is_registered(*shortcut));
  EXPECT_FALSE(g_app->hotkeys().register_shortcut(*shortcut, [](const Shortcut&, KeyState) {}));

  auto run = support::run_process({"xdotool", "key", "super+shift+k"});
  ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error().message);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(m);
    return states.size() >= 2;
  }, 10));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(states, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released}));
  }
  EXPECT_FALSE(on_main);

  ASSERT_TRUE(g_app->hotkeys().unregister_shortcut(*shortcut));
  EXPECT_FALSE(g_app->hotkeys().is_registered(*shortcut));
  // Key events reach the shortcuts in the order pressed: once a later one has fired, the
  // unregistered one would have fired before it.
  auto later = parse_accelerator("super+shift+l");
  ASSERT_TRUE(later);
  std::atomic<bool> later_fired{false};
  ASSERT_TRUE(g_app->hotkeys().register_shortcut(*later, [&](const Shortcut&, KeyState state) {
    if (state == KeyState::Pressed) later_fired = true;
  }));
  ASSERT_TRUE(support::run_process({"xdotool", "key", "super+shift+k"}));
  ASSERT_TRUE(support::run_process({"xdotool", "key", "super+shift+l"}));
  EXPECT_TRUE(pump_until([&] { return later_fired.load(); }, 30));
  (void)g_app->hotkeys().unregister_shortcut(*later);
  std::lock_guard lock(m);
  EXPECT_EQ(states.size(), 2u) << "an unregistered shortcut must not fire";
}

// The shortcut must work whatever the lock keys say: the grab covers CapsLock and NumLock.
TEST(ShellHotkeys, FiresWithCapsLockAndNumLockOn) {
  REQUIRE_SESSION();
  auto shortcut = parse_accelerator("ctrl+shift+j");
  ASSERT_TRUE(shortcut);
  std::atomic<int> presses{0};
  ASSERT_TRUE(g_app->hotkeys().register_shortcut(*shortcut, [&](const Shortcut&, KeyState state) {
    if (state == KeyState::Pressed) ++presses;
  }));
  int expected = 0;
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    ASSERT_TRUE(support::run_process({"xdotool", "key", lock}));
    ASSERT_TRUE(support::run_process({"xdotool", "key", "ctrl+shift+j"}));
    ++expected;
    EXPECT_TRUE(pump_until([&] { return presses.load() >= expected; }, 10)) << "with " << lock << " on";
  }
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) (void)support::run_process({"xdotool", "key", lock});
  (void)g_app->hotkeys().unregister_shortcut(*shortcut);
}

TEST(ShellHotkeys, AGrabHeldByAnotherClientIsTheRegistrationError) {
  REQUIRE_SESSION();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode code = XKeysymToKeycode(other, XK_F8);
  XGrabKey(other, code, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto shortcut = parse_accelerator("ctrl+shift+f8");
  ASSERT_TRUE(shortcut);
  auto registered = g_app->hotkeys().register_shortcut(*shortcut, [](const Shortcut&, KeyState) {});
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "Tastenkürzel ctrl+shift+f8 ist bereits von einem anderen Programm belegt");
  EXPECT_FALSE(g_app->hotkeys().is_registered(*shortcut));

  XCloseDisplay(other);
  // Once the other client is gone the same shortcut can be had.
  auto again = g_app->hotkeys().register_shortcut(*shortcut, [](const Shortcut&, KeyState) {});
  EXPECT_TRUE(again) << (again ? "" : again.error());
  (void)g_app->hotkeys().unregister_shortcut(*shortcut);
}

TEST(ShellTray, CreatedWithoutAWatcherWithItsMenuAndAlternatingIconFiles) {
  REQUIRE_SESSION();
  TrayImage image;
  image.rgba.assign(32 * 32 * 4, 0x80);
  std::vector<std::string> chosen;
  TrayImage broken;
  broken.rgba.assign(10, 0);
  EXPECT_FALSE(g_app->tray().create("main", broken, "x", {}, nullptr));

  auto created = g_app->tray().create("main", image, "Murrelix - Bereit",
                                      {{"toggle", "Aufnahme starten"}, {"show", "Einstellungen"}, {"quit", "Beenden"}},
                                      [&](std::string id) { chosen.push_back(id); });
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(g_app->tray().created());
  EXPECT_EQ(g_app->tray().id(), "main");
  EXPECT_TRUE(g_app->tray().activate_item("show"));
  EXPECT_TRUE(g_app->tray().activate_item("quit"));
  EXPECT_FALSE(g_app->tray().activate_item("nope"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"show", "quit"}));

  // Changes from a worker thread land on the main thread; the indicator gets a new file name
  // each time (it ignores a change under the name it already shows), in a private folder.
  std::string first = g_app->tray().icon_path();
  GStatBuf before;
  ASSERT_EQ(g_stat(first.c_str(), &before), 0);
  std::thread([&] {
    image.rgba.assign(32 * 32 * 4, 0x20);
    g_app->tray().set_icon(image);
  }).join();
  ASSERT_TRUE(pump_until([&] { return g_app->tray().icon_path() != first; }));
  g_app->tray().set_icon(image);
  ASSERT_TRUE(pump_until([&] { return g_app->tray().icon_path() == first; }));
  // A name is replaced by a new file, never rewritten in place under a reader.
  GStatBuf after;
  ASSERT_EQ(g_stat(first.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(first.c_str(), nullptr);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(shown));
  EXPECT_EQ(gdk_pixbuf_get_pixels(shown)[3], 0x20);
  g_object_unref(shown);
  GStatBuf folder;
  gchar* dir = g_path_get_dirname(first.c_str());
  ASSERT_EQ(g_stat(dir, &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  g_free(dir);
  EXPECT_FALSE(g_app->tray().create("main", image, "again", {}, nullptr)) << "one icon per application";
}

TEST(ShellInstance, ASecondStartHandsOverAndExitsZero) {
  REQUIRE_SESSION();
  std::atomic<bool> finished{false};
  std::expected<support::ProcessOutput, support::ProcessError> result = std::unexpected(support::ProcessError{});
  std::thread runner([&] {
    result = support::run_process({g_self, "--second-start", g_app_id, "hallo"}, std::chrono::minutes(2));
    finished = true;
  });
  ASSERT_TRUE(pump_until([&] { return finished.load(); }, 30));
  runner.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->success()) << result->exit_code << " " << result->err;
  EXPECT_EQ(result->err, "") << "a second start writes nothing";
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(g_log_mutex);
    return !g_second_starts.empty();
  }));
  std::lock_guard lock(g_log_mutex);
  ASSERT_EQ(g_second_starts[0].first.size(), 4u);
  EXPECT_EQ(g_second_starts[0].first[3], "hallo");
  EXPECT_FALSE(g_second_starts[0].second.empty());
  EXPECT_EQ(g_app->windows().size(), 3u) << "a second start opens nothing";
}

namespace {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One WebDriver request; the reply's "value", or {"curl": error} when there was no reply in time.
Json webdriver(const std::string& method, const std::string& url, const Json& body = Json(), long timeout_s = 60) {
  CURL* curl = curl_easy_init();
  std::string reply;
  std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return Json{{"curl", curl_easy_strerror(code)}};
  auto parsed = Json::parse(reply, nullptr, false);
  return parsed.is_object() && parsed.contains("value") ? parsed["value"] : Json{{"raw", reply}};
}

bool have_webdriver() {
  g_autofree gchar* path = g_find_program_in_path("WebKitWebDriver");
  return path != nullptr;
}

// WebKitWebDriver on a free port, with automation on for the programs it starts.
GSubprocess* start_driver(std::string& base) {
  int port = free_port();
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  g_subprocess_launcher_setenv(launcher, "MURRELIX_AUTOMATION", "1", TRUE);
  std::string port_arg = fmt::format("--port={}", port);
  GSubprocess* driver = g_subprocess_launcher_spawn(launcher, nullptr, "WebKitWebDriver", port_arg.c_str(), nullptr);
  g_object_unref(launcher);
  base = fmt::format("http://127.0.0.1:{}", port);
  return driver;
}

void stop_driver(GSubprocess* driver) {
  g_subprocess_force_exit(driver);
  g_subprocess_wait(driver, nullptr, nullptr);
  g_object_unref(driver);
}

// A session on `--serve`; its URL, or empty.
std::string start_session(const std::string& base, Json& session) {
  for (int i = 0; i < 100 && webdriver("GET", base + "/status").contains("curl"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  session = webdriver("POST", base + "/session",
                      Json{{"capabilities",
                            {{"alwaysMatch",
                              {{"webkitgtk:browserOptions", {{"binary", g_self}, {"args", {"--serve"}}}}}}}}});
  if (!session.contains("sessionId")) return {};
  return base + "/session/" + session["sessionId"].get<std::string>();
}

// Whether the process runs (a zombie has ended).
bool process_runs(pid_t pid) {
  std::string stat;
  gchar* text = nullptr;
  if (!g_file_get_contents(fmt::format("/proc/{}/stat", pid).c_str(), &text, nullptr, nullptr)) return false;
  stat = text;
  g_free(text);
  auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// The processes WebDriver started.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  gchar* text = nullptr;
  if (!g_file_get_contents(fmt::format("/proc/{0}/task/{0}/children", pid).c_str(), &text, nullptr, nullptr))
    return out;
  std::istringstream in(text);
  g_free(text);
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

}  // namespace

// The program as WebDriver sees it: started by the driver with automation on, every window a
// browsing context, the bridge working in each.
TEST(ShellAutomation, WebDriverDrivesThePagesOfBothWindows) {
  REQUIRE_SESSION();
  if (!have_webdriver()) GTEST_SKIP() << "WebKitWebDriver not installed";
  std::string base;
  GSubprocess* driver = start_driver(base);
  ASSERT_NE(driver, nullptr);

  std::atomic<bool> finished{false};
  Json session, results = Json::object(), ended;
  std::thread client([&] {
    std::string s = start_session(base, session);
    if (s.empty()) {
      finished = true;
      return;
    }
    Json script = {{"script",
                    "const done = arguments[arguments.length - 1];"
                    "window.murrelix.core.invoke('echo', {k: 1}).then(v => done(v), e => done('error: ' + e));"},
                   {"args", Json::array()}};
    for (const auto& handle : webdriver("GET", s + "/window/handles")) {
      webdriver("POST", s + "/window", Json{{"handle", handle}});
      // The hidden window's page loads only after the main page's first frame.
      std::string url = webdriver("GET", s + "/url").dump();
      for (int i = 0; i < 100 && (url == "\"\"" || url == "\"about:blank\""); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        url = webdriver("GET", s + "/url").dump();
      }
      results[url] = webdriver("POST", s + "/execute/async", script);
    }
    // The end of a session answers at once; one that waits on the program is a fault.
    ended = webdriver("DELETE", s, Json(), 20);
    finished = true;
  });
  bool done = pump_until([&] { return finished.load(); }, 90);
  if (!done) g_subprocess_force_exit(driver);
  client.join();
  stop_driver(driver);
  ASSERT_TRUE(session.contains("sessionId")) << session.dump();
  EXPECT_FALSE(ended.contains("curl")) << "the session's end: " << ended.dump();
  EXPECT_EQ(session["capabilities"]["browserName"], "Murrelix");
  EXPECT_EQ(nlohmann::json::parse(results["\"murrelix://localhost/main.html\""].dump()),
            nlohmann::json::parse(R"({"window":"main","args":{"k":1}})"));
  EXPECT_EQ(nlohmann::json::parse(results["\"murrelix://localhost/overlay.html\""].dump()),
            nlohmann::json::parse(R"({"window":"overlay","args":{"k":1}})"));
}


// A driven page that closes itself takes its window with it, and the last window the program.
TEST(ShellAutomation, APageClosingItselfClosesItsWindowAndTheLastEndsTheProgram) {
  REQUIRE_SESSION();
  if (!have_webdriver()) GTEST_SKIP() << "WebKitWebDriver not installed";
  std::string base;
  GSubprocess* driver = start_driver(base);
  ASSERT_NE(driver, nullptr);
  pid_t driver_pid = std::stoi(g_subprocess_get_identifier(driver));

  std::atomic<bool> finished{false};
  Json session, handles;
  std::vector<std::size_t> left;  // handles after each page but the last closed itself
  std::vector<pid_t> programs;
  bool program_ended = false;
  std::thread client([&] {
    std::string s = start_session(base, session);
    if (s.empty()) {
      finished = true;
      return;
    }
    programs = children_of(driver_pid);
    handles = webdriver("GET", s + "/window/handles");
    Json close = {{"script", "window.close()"}, {"args", Json::array()}};
    for (std::size_t n = 0; n < handles.size(); ++n) {
      webdriver("POST", s + "/window", Json{{"handle", handles[n]}});
      webdriver("POST", s + "/execute/sync", close, 20);
      if (n + 1 == handles.size()) break;
      // Gone from the session once its window is.
      Json now = webdriver("GET", s + "/window/handles");
      for (int i = 0; i < 200 && now.size() == handles.size() - n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = webdriver("GET", s + "/window/handles");
      }
      left.push_back(now.is_array() ? now.size() : 0);
    }
    for (int i = 0; i < 200 && !program_ended; ++i) {
      program_ended = !programs.empty() && std::ranges::none_of(programs, process_runs);
      if (!program_ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    webdriver("DELETE", s, Json(), 20);
    finished = true;
  });
  bool done = pump_until([&] { return finished.load(); }, 120);
  if (!done) g_subprocess_force_exit(driver);
  client.join();
  stop_driver(driver);
  ASSERT_TRUE(session.contains("sessionId")) << session.dump();
  ASSERT_GE(handles.size(), 2u) << handles.dump();
  ASSERT_EQ(programs.size(), 1u);
  std::vector<std::size_t> expected;
  for (std::size_t n = handles.size() - 1; n >= 1; --n) expected.push_back(n);
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(program_ended) << "the program still runs without windows";
}

// The indicator library's notice of its own deprecation is not shown; what else it logs is.
// A child makes the tray icon and then logs as the library does.
TEST(ShellTray, TheLibrarysDeprecationNoticeAloneIsDropped) {
  REQUIRE_SESSION();
  auto out = support::run_process({g_self, "--tray-notices"}, std::chrono::minutes(2));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success()) << out->err;
  EXPECT_EQ(out->err.find("Please use libayatana-appindicator-glib"), std::string::npos) << out->err;
  EXPECT_NE(out->err.find("libayatana-appindicator-WARNING **"), std::string::npos) << out->err;
  EXPECT_NE(out->err.find("Unable to connect to the Notification Watcher: test"), std::string::npos) << out->err;
  EXPECT_NE(out->err.find("libayatana-appindicator is deprecated, says someone else"), std::string::npos) << out->err;
}

// A hidden window's page is held back while the shown window's page starts: it loads once that
// page has listened for an event and been drawn (a page that only asks the program something has
// not necessarily shown anything yet), after the time-out when the shown page never listens, and
// at once when the hidden window is shown first. Each case runs the application in a child
// process that prints what happened, in the order it happened, and when.
TEST(ShellPages, HiddenWindowsPageWaitsForTheShownPagesFirstFrame) {
  REQUIRE_SESSION();
  struct Case {
    const char* mode;
    const char* expected_order;
    int overlay_after_ms;  // since start; a time-out never fires early, however busy the machine
  };
  const Case cases[] = {
      // Without a time-out that could come first, only the listening page lets the overlay load.
      {"calls", "call listen overlay", 0},
      {"silent", "overlay", 2000},
      {"show", "shown overlay", 0},
  };
  for (const auto& c : cases) {
    auto out = support::run_process({g_self, "--pages", c.mode, fmt::format("{}.pages{}", g_app_id, c.mode)}, std::chrono::minutes(2));
    ASSERT_TRUE(out) << c.mode;
    std::istringstream lines(std::string(out->out.begin(), out->out.end()));
    std::string order, what;
    int ms = 0, overlay_ms = -1;
    while (lines >> what >> ms) {
      order += (order.empty() ? "" : " ") + what;
      if (what == "overlay") overlay_ms = ms;
      // Shown before the time-out: the page was asked for at once.
      if (what == "shown") {
        EXPECT_EQ(ms, 1) << "no page requested when the overlay was shown";
      }
    }
    EXPECT_EQ(order, c.expected_order) << c.mode;
    EXPECT_GE(overlay_ms, c.overlay_after_ms) << c.mode;
  }
}

// A page the window goes back to is a new document: the one left behind kept neither its calls'
// answers nor its events, so it must not come back from a cache with promises that never settle.
TEST(ShellPages, GoingBackLoadsAFreshDocumentThatAnswersAndHears) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  g_held.clear();
  ASSERT_TRUE(js(view_of("main"), R"(
    window.__left = true;
    await window.murrelix.event.listen('back', () => {});
    window.murrelix.core.invoke('held', {});
    return true;)"));
  ASSERT_TRUE(pump_until([] { return g_held.size() == 1; }));
  ASSERT_TRUE(js(view_of("main"), "location.href = '/overlay.html'; return true;"));
  ASSERT_TRUE(page_ready("main", "location.pathname === '/overlay.html'"));
  ASSERT_TRUE(webkit_web_view_can_go_back(view_of("main")));
  webkit_web_view_go_back(view_of("main"));
  ASSERT_TRUE(page_ready("main", "location.pathname === '/main.html'"));
  EXPECT_EQ(js(view_of("main"), "return window.__left === undefined;").value_or(Json()), Json(true))
      << "the page came back from the cache";
  // The page that came back calls and listens as any new one.
  auto r = js(view_of("main"), R"(
    window.__heard = null;
    await window.murrelix.event.listen('back', (e) => { window.__heard = e.payload; });
    return await window.murrelix.core.invoke('echo', { n: 2 });)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["args"], Json::parse(R"({"n":2})"));
  g_held.clear();
  g_app->emit("back", "da");
  EXPECT_TRUE(pump_until([] { return js(view_of("main"), "return window.__heard;").value_or(Json()) == Json("da"); }));
}

// The web processes that are children of this one (the pages' renderers).
static std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  GDir* dir = g_dir_open("/proc", 0, nullptr);
  if (!dir) return out;
  while (const char* name = g_dir_read_name(dir)) {
    pid_t pid = static_cast<pid_t>(std::atol(name));
    if (pid <= 0) continue;
    gchar* stat = nullptr;
    if (!g_file_get_contents(fmt::format("/proc/{}/stat", pid).c_str(), &stat, nullptr, nullptr)) continue;
    std::string text(stat);
    g_free(stat);
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && comm.starts_with("WebKitWebProc") && state != "Z") out.push_back(pid);
  }
  g_dir_close(dir);
  return out;
}

// When the web process dies, both windows' pages load again in a new one and work as before;
// an answer meant for a page of the dead process goes nowhere.
TEST(ShellPages, AKilledWebProcessLoadsBothPagesAgain) {
  REQUIRE_SESSION();
  ASSERT_TRUE(page_ready("main"));
  ASSERT_TRUE(page_ready("overlay"));
  g_held.clear();
  for (const char* label : {"main", "overlay"}) ASSERT_TRUE(js(view_of(label), "window.__before = true; return true;"));
  ASSERT_TRUE(js(view_of("main"), "window.murrelix.core.invoke('held', {}); return true;"));
  ASSERT_TRUE(pump_until([] { return g_held.size() == 1; }));
  auto killed = web_processes();
  ASSERT_FALSE(killed.empty());
  for (pid_t pid : killed) ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (const char* label : {"main", "overlay"})
    EXPECT_TRUE(page_ready(label, "location.protocol === 'murrelix:' && typeof window.murrelix === 'object' && "
                           "window.__before === undefined"))
        << label << " was not loaded again";
  auto now = web_processes();
  for (pid_t pid : killed) EXPECT_EQ(std::ranges::count(now, pid), 0);

  // A call of the new page has the old one's number; only its own answer reaches it.
  ASSERT_TRUE(js(view_of("main"), R"(
    window.murrelix.core.invoke('held', {}).then((v) => { window.__late = v; });
    return true;)"));
  ASSERT_TRUE(pump_until([] { return g_held.size() == 2; }));
  g_held[0].resolve("for the dead page");
  g_held[1].resolve("for the new page");
  EXPECT_TRUE(pump_until([] {
    return js(view_of("main"), "return window.__late ?? null;").value_or(Json()) == Json("for the new page");
  }));
  g_held.clear();
  for (const char* label : {"main", "overlay"}) {
    auto r = js(view_of(label), R"(
      window.__heard = null;
      await window.murrelix.event.listen('again', (e) => { window.__heard = e.payload; });
      return (await window.murrelix.core.invoke('echo', {})).window;)");
    ASSERT_TRUE(r) << label << ": " << r.error();
    EXPECT_EQ(*r, label);
  }
  g_app->emit("again", 3);
  for (const char* label : {"main", "overlay"})
    EXPECT_TRUE(pump_until([&] { return js(view_of(label), "return window.__heard;").value_or(Json()) == Json(3); }))
        << label;
}

// The child of ShellPages: a main page that calls the program, then listens for an event 300 ms
// after the answer, changing its text after each ("calls"), or does neither ("silent"; "show" also
// shows the overlay after 200 ms). Prints "call <ms>", "listen <ms>" and "overlay <ms>" when the
// page calls, when it listens and when the overlay's page is requested, and "shown 1" when the
// overlay's view has its page's address right after the show. The held page waits 2 s at most,
// except in "calls", where only the page can end the wait.
int run_pages(const std::string& mode, const std::string& id) {
  static const gint64 start = g_get_monotonic_time();
  static auto since = [] { return static_cast<int>((g_get_monotonic_time() - start) / 1000); };
  static auto print = [](const char* what, int value) {
    fmt::print("{} {}\n", what, value);
    std::fflush(stdout);
  };
  Context ctx = test_context(id);
  ctx.windows.pop_back();  // main and overlay only
  if (mode == "calls") ctx.held_page_timeout_ms = 600000;
  ctx.permitted = [](std::string_view command) {
    if (command == "event|listen") print("listen", since());
    return permitted(command);
  };
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>main";
  if (mode == "calls")
    page += "<script>const api = window.murrelix;"
            "api.core.invoke('echo', {}).then(() => {"
            "  document.body.textContent = 'asked';"
            "  setTimeout(() => api.event.listen('tick', () => {}).then(() => (document.body.textContent = 'set up')),"
            "             300);"
            "});"
            "</script>";
  page += "</body></html>";
  static Application* running = nullptr;
  ctx.assets = [page](std::string_view path) -> std::optional<Asset> {
    if (path == "/overlay.html") {
      print("overlay", since());
      if (running) running->exit(0);
      return Asset{kFiles.at("/overlay.html"), "text/html", {}};
    }
    return Asset{page, "text/html", {}};
  };
  Application app(std::move(ctx));
  running = &app;
  app.on_command([](Call call) {
    print("call", since());
    call.resolve(Json(nullptr));
    return true;
  });
  app.on_setup([&mode](Application& a) -> std::expected<void, std::string> {
    if (mode == "show")
      g_timeout_add(200, +[](gpointer data) -> gboolean {
        shell::Window* overlay = static_cast<Application*>(data)->window("overlay");
        overlay->show();
        const char* uri = webkit_web_view_get_uri(overlay->web_view());
        print("shown", uri && std::string_view(uri).ends_with("/overlay.html") ? 1 : 0);
        return G_SOURCE_REMOVE;
      }, &a);
    // A bound for a case that goes wrong; each ends with the overlay's request.
    g_timeout_add_seconds(120, +[](gpointer data) -> gboolean {
      static_cast<Application*>(data)->exit(0);
      return G_SOURCE_REMOVE;
    }, &a);
    return {};
  });
  char* args[] = {const_cast<char*>("pages"), nullptr};
  auto status = app.run(1, args);
  return status ? *status : 97;
}

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc >= 4 && std::string_view(argv[1]) == "--pages") return run_pages(argv[2], argv[3]);
  if (argc >= 3 && std::string_view(argv[1]) == "--second-start") {
    Application second(test_context(argv[2]));
    auto status = second.run(argc, argv);
    return status ? *status : 99;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--tray-notices") {
    if (!gtk_init_check(nullptr, nullptr)) return 96;
    Tray tray;
    TrayImage image;
    image.rgba.assign(32 * 32 * 4, 0x80);
    if (!tray.create("notices", image, "x", {}, nullptr)) return 95;
    g_log("libayatana-appindicator", G_LOG_LEVEL_WARNING,
          "libayatana-appindicator is deprecated. Please use libayatana-appindicator-glib in newly written code.");
    g_log("libayatana-appindicator", G_LOG_LEVEL_WARNING, "Unable to connect to the Notification Watcher: %s", "test");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "libayatana-appindicator is deprecated, says someone else");
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--serve") {
    // The application alone, for driving it from outside (WebDriver).
    Application served(test_context(fmt::format("com.tarnvolde.murrelix.served{}", getpid())));
    served.on_command([](Call call) {
      if (call.name != "echo") return false;
      call.resolve(Json{{"window", call.window_label}, {"args", call.args}});
      return true;
    });
    char* args[] = {argv[0], nullptr};
    auto status = served.run(1, args);
    return status ? *status : 98;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("MURRELIX_SESSION")) return RUN_ALL_TESTS();

  g_app_id = fmt::format("com.tarnvolde.murrelix.shelltest{}", getpid());
  Application app(test_context(g_app_id));
  g_app = &app;
  int status = 1;
  app.on_command([](Call call) {
    {
      std::lock_guard lock(g_log_mutex);
      g_commands.push_back(call.name);
    }
    if (call.name == "echo") {
      call.resolve(Json{{"window", call.window_label}, {"args", call.args}});
      return true;
    }
    if (call.name == "echo_later") {
      support::spawn([call] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        call.resolve(call.args);
      });
      return true;
    }
    if (call.name == "fail") {
      call.reject("Das ging schief");
      return true;
    }
    if (call.name == "held") {
      g_held.push_back(std::move(call));
      return true;
    }
    if (call.name == "dropped") return true;  // the last copy goes away with this handler
    if (call.name == "dropped_later") {
      support::spawn([call] {});  // and here on a worker, after the message handler
      return true;
    }
    return false;
  });
  app.on_window_event([](std::string_view label, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    if (auto* w = g_app->window(label)) w->hide();
    return true;
  });
  app.on_second_instance([](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(g_log_mutex);
    g_second_starts.emplace_back(std::move(args), std::move(cwd));
  });
  app.on_setup([&status](Application& a) -> std::expected<void, std::string> {
    g_idle_add(
        [](gpointer data) -> gboolean {
          *static_cast<int*>(data) = RUN_ALL_TESTS();
          g_app->exit(0);
          return G_SOURCE_REMOVE;
        },
        &status);
    (void)a;
    return {};
  });
  char* args[] = {argv[0], nullptr};
  auto ran = app.run(1, args);
  if (!ran) {
    fmt::print(stderr, "start failed: {}\n", ran.error());
    return 1;
  }
  g_app = nullptr;
  return status;
}
