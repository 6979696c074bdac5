#include "shell/hotkey.hpp"
#include "shell/main_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/text.hpp"

namespace murrelix::shell {

namespace {

std::string lower_trimmed(std::string_view part) {
  std::string out(support::trim(part, support::is_ascii_space));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct NamedKey {
  std::string_view name;
  std::uint32_t keysym;
};

// The names the settings page writes for keys that are no single character (F1-F24 by rule).
constexpr std::array<NamedKey, 20> kNamedKeys{{
    {"space", XK_space},         {"plus", XK_plus},         {"enter", XK_Return},
    {"tab", XK_Tab},             {"backspace", XK_BackSpace}, {"pause", XK_Pause},
    {"scrolllock", XK_Scroll_Lock}, {"insert", XK_Insert},  {"delete", XK_Delete},
    {"home", XK_Home},           {"end", XK_End},           {"pageup", XK_Page_Up},
    {"pagedown", XK_Page_Down},  {"up", XK_Up},             {"down", XK_Down},
    {"left", XK_Left},           {"right", XK_Right},       {"clear", XK_Clear},
    {"printscreen", XK_Print},   {"contextmenu", XK_Menu},
}};

std::optional<std::uint32_t> function_key(std::string_view name) {
  if (name.size() < 2 || name.size() > 3 || name[0] != 'f' || name[1] == '0') return std::nullopt;
  unsigned n = 0;
  for (char c : name.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 24) return std::nullopt;
  return static_cast<std::uint32_t>(XK_F1 + (n - 1));
}

// One character (one code point of UTF-8): its lower case and that character's X keysym, the
// Unicode keysym where X has no name for it.
std::optional<std::pair<std::string, std::uint32_t>> character_key(const std::string& name) {
  if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
      g_utf8_strlen(name.data(), static_cast<gssize>(name.size())) != 1)
    return std::nullopt;
  gunichar c = g_unichar_tolower(g_utf8_get_char(name.data()));
  char utf8[8] = {};
  g_unichar_to_utf8(c, utf8);
  return std::pair{std::string(utf8), static_cast<std::uint32_t>(gdk_unicode_to_keyval(c))};
}

// Key name -> canonical name and keysym; nothing for an unknown key.
std::optional<std::pair<std::string, std::uint32_t>> lookup_key(std::string name) {
  if (name.starts_with("arrow")) name.erase(0, 5);
  if (name.size() == 4 && name.starts_with("key") && std::isalpha(static_cast<unsigned char>(name[3])))
    name.erase(0, 3);
  if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])))
    name.erase(0, 5);
  if (name == "del") name = "delete";
  if (auto f = function_key(name)) return std::pair{name, *f};
  for (const auto& k : kNamedKeys)
    if (k.name == name) return std::pair{name, k.keysym};
  return character_key(name);
}

std::optional<std::uint32_t> lookup_modifier(const std::string& name) {
  if (name == "super" || name == "meta" || name == "cmd" || name == "command" || name == "win")
    return modifier::super;
  if (name == "ctrl" || name == "control") return modifier::ctrl;
  if (name == "alt" || name == "option") return modifier::alt;
  if (name == "shift") return modifier::shift;
  return std::nullopt;
}

}  // namespace

std::string Shortcut::text() const {
  std::string out;
  if (modifiers & modifier::super) out += "super+";
  if (modifiers & modifier::ctrl) out += "ctrl+";
  if (modifiers & modifier::alt) out += "alt+";
  if (modifiers & modifier::shift) out += "shift+";
  return out + key;
}

std::expected<Shortcut, std::string> parse_accelerator(std::string_view text) {
  Shortcut result;
  bool have_key = false;
  std::size_t start = 0;
  if (lower_trimmed(text).empty()) return std::unexpected("Leeres Tastenkürzel");
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string part = lower_trimmed(text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start));
    if (part.empty()) return std::unexpected(fmt::format("Ungültiges Tastenkürzel: \"{}\"", text));
    if (auto mod = lookup_modifier(part)) {
      if (have_key) return std::unexpected(fmt::format("Ungültiges Tastenkürzel: \"{}\"", text));
      result.modifiers |= *mod;
    } else if (auto key = lookup_key(part)) {
      if (have_key) return std::unexpected(fmt::format("Ungültiges Tastenkürzel: \"{}\" (mehr als eine Taste)", text));
      result.key = key->first;
      result.keysym = key->second;
      have_key = true;
    } else {
      return std::unexpected(fmt::format("Unbekannte Taste \"{}\" im Tastenkürzel \"{}\"", part, text));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::unexpected(fmt::format("Tastenkürzel \"{}\" hat keine Taste", text));
  return result;
}

// --- the grabbing thread ----------------------------------------------------------------------

namespace {

// Xlib's error handler is process-wide; while a grab is being checked ours catches errors of
// our own connection and hands every other one to the handler that was there before (GDK's).
std::mutex g_error_mutex;
Display* g_checked_display = nullptr;
bool g_bad_access = false;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* dpy, XErrorEvent* ev) {
  if (dpy == g_checked_display) {
    if (ev->error_code == BadAccess) g_bad_access = true;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(dpy, ev) : 0;
}

}  // namespace

struct Hotkeys::Impl {
  struct Grab {
    Shortcut shortcut;
    unsigned keycode = 0;
    unsigned mask = 0;
    Handler handler;
    bool down = false;
  };
  struct Request {
    std::function<void()> work;
  };

  std::mutex mutex;  // guards requests, started, display_error
  std::deque<Request> requests;
  bool started = false;
  std::string display_error;
  std::thread thread;
  std::thread::id thread_id;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  // Only touched on the hotkey thread (and read under `grabs_mutex` by is_registered).
  Display* dpy = nullptr;
  unsigned numlock_mask = Mod2Mask;
  mutable std::mutex grabs_mutex;
  std::vector<Grab> grabs;

  ~Impl() {
    if (thread.joinable()) {
      stopping = true;
      std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      MainThreadWait waiting(thread.get_id());
      thread.join();
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }

  static unsigned x_mask(std::uint32_t mods) {
    unsigned m = 0;
    if (mods & modifier::shift) m |= ShiftMask;
    if (mods & modifier::ctrl) m |= ControlMask;
    if (mods & modifier::alt) m |= Mod1Mask;
    if (mods & modifier::super) m |= Mod4Mask;
    return m;
  }

  std::array<unsigned, 4> variants(unsigned mask) const {
    return {mask, mask | LockMask, mask | numlock_mask, mask | LockMask | numlock_mask};
  }

  void find_numlock() {
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return;
    KeyCode numlock = XKeysymToKeycode(dpy, XK_Num_Lock);
    for (int m = 0; m < 8; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (numlock && map->modifiermap[m * map->max_keypermod + k] == numlock) numlock_mask = 1u << m;
    XFreeModifiermap(map);
  }

  // Starts the thread once; the error text when the display cannot be opened.
  std::expected<void, std::string> ensure_started() {
    std::lock_guard lock(mutex);
    if (started) {
      if (!display_error.empty()) return std::unexpected(display_error);
      return {};
    }
    started = true;
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      display_error = "X11-Anzeige für globale Tastenkürzel konnte nicht geöffnet werden";
      return std::unexpected(display_error);
    }
    XkbSetDetectableAutoRepeat(dpy, True, nullptr);
    find_numlock();
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    thread = std::thread([this, &ready] {
      thread_id = std::this_thread::get_id();
      ready.set_value();
      loop();
    });
    ready_future.wait();
    return {};
  }

  // Runs work on the hotkey thread and waits for it (directly when already there).
  template <typename F>
  auto on_thread(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (std::this_thread::get_id() == thread_id) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex);
      requests.push_back({[task] { (*task)(); }});
    }
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
    MainThreadWait waiting(thread_id);
    return result.get();
  }

  std::expected<void, std::string> grab(const Shortcut& s, Handler handler) {
    {
      std::lock_guard lock(grabs_mutex);
      for (const auto& g : grabs)
        if (g.shortcut == s)
          return std::unexpected(fmt::format("Tastenkürzel {} ist bereits registriert", s.text()));
    }
    unsigned keycode = XKeysymToKeycode(dpy, s.keysym);
    if (keycode == 0)
      return std::unexpected(fmt::format("Tastenkürzel {}: die Taste gibt es auf dieser Tastatur nicht", s.text()));
    unsigned mask = x_mask(s.modifiers);
    Window root = DefaultRootWindow(dpy);

    std::lock_guard error_lock(g_error_mutex);
    XSync(dpy, False);
    g_checked_display = dpy;
    g_bad_access = false;
    g_previous_handler = XSetErrorHandler(on_x_error);
    for (unsigned m : variants(mask)) XGrabKey(dpy, keycode, m, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    bool taken = g_bad_access;
    if (taken) {
      for (unsigned m : variants(mask)) XUngrabKey(dpy, keycode, m, root);
      XSync(dpy, False);
    }
    XSetErrorHandler(g_previous_handler);
    g_checked_display = nullptr;
    if (taken)
      return std::unexpected(fmt::format("Tastenkürzel {} ist bereits von einem anderen Programm belegt", s.text()));

    std::lock_guard lock(grabs_mutex);
    grabs.push_back({s, keycode, mask, std::move(handler), false});
    return {};
  }

  std::expected<void, std::string> ungrab(const Shortcut& s) {
    std::unique_lock lock(grabs_mutex);
    auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.shortcut == s; });
    if (it == grabs.end())
      return std::unexpected(fmt::format("Tastenkürzel {} ist nicht registriert", s.text()));
    Window root = DefaultRootWindow(dpy);
    for (unsigned m : variants(it->mask)) XUngrabKey(dpy, it->keycode, m, root);
    grabs.erase(it);
    lock.unlock();
    XSync(dpy, False);
    return {};
  }

  void deliver(const XKeyEvent& ev, bool press) {
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    Handler handler;
    Shortcut shortcut;
    {
      std::lock_guard lock(grabs_mutex);
      for (auto& g : grabs) {
        if (g.keycode != ev.keycode) continue;
        if (press) {
          if ((ev.state & relevant) != g.mask || g.down) continue;  // other modifiers, or key repeat
        } else if (!g.down) {
          continue;  // modifiers may be let go first, so a release matches by key alone
        }
        g.down = press;
        handler = g.handler;
        shortcut = g.shortcut;
        break;
      }
    }
    if (handler) handler(shortcut, press ? KeyState::Pressed : KeyState::Released);
  }

  void loop() {
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stopping) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == KeyPress) deliver(ev.xkey, true);
        if (ev.type == KeyRelease) deliver(ev.xkey, false);
      }
      for (;;) {
        std::function<void()> work;
        {
          std::lock_guard lock(mutex);
          if (requests.empty()) break;
          work = std::move(requests.front().work);
          requests.pop_front();
        }
        work();
      }
      XFlush(dpy);
      if (XPending(dpy)) continue;
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
      }
    }
    {
      std::lock_guard lock(grabs_mutex);
      grabs.clear();
    }
    XCloseDisplay(dpy);
    dpy = nullptr;
  }
};

Hotkeys::Hotkeys() : impl_(std::make_unique<Impl>()) {
  // Two threads speak Xlib (GDK's connection and ours); Xlib must know before any connection
  // opens, and the Application creates its Hotkeys before GTK opens the display.
  static const bool threads = XInitThreads() != 0;
  (void)threads;
}
Hotkeys::~Hotkeys() = default;

std::expected<void, std::string> Hotkeys::register_shortcut(const Shortcut& shortcut, Handler handler) {
  if (auto ok = impl_->ensure_started(); !ok) return ok;
  return impl_->on_thread([&] { return impl_->grab(shortcut, std::move(handler)); });
}

std::expected<void, std::string> Hotkeys::unregister_shortcut(const Shortcut& shortcut) {
  if (auto ok = impl_->ensure_started(); !ok) return ok;
  return impl_->on_thread([&] { return impl_->ungrab(shortcut); });
}

bool Hotkeys::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(impl_->grabs_mutex);
  return std::any_of(impl_->grabs.begin(), impl_->grabs.end(),
                     [&](const Impl::Grab& g) { return g.shortcut == shortcut; });
}

void Hotkeys::unregister_all() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started || !impl_->display_error.empty()) return;
  }
  impl_->on_thread([this] {
    std::vector<Shortcut> all;
    {
      std::lock_guard lock(impl_->grabs_mutex);
      for (const auto& g : impl_->grabs) all.push_back(g.shortcut);
    }
    for (const auto& s : all) (void)impl_->ungrab(s);
  });
}

}  // namespace murrelix::shell
