#pragma once
// Global shortcuts on X11: a thread with its own Display connection grabs the keys on the root
// window (also with CapsLock and NumLock held) and delivers presses and releases on that thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace murrelix::shell {

namespace modifier {
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t ctrl = 1u << 1;
inline constexpr std::uint32_t alt = 1u << 2;
inline constexpr std::uint32_t super = 1u << 3;
}  // namespace modifier

struct Shortcut {
  std::uint32_t modifiers = 0;  // bits of `modifier`
  std::uint32_t keysym = 0;     // X11 keysym of the key (XK_r, XK_F5, XK_space, ...)
  std::string key;              // canonical key name ("r", "f5", "space")
  // Canonical text: modifiers in the order super, ctrl, alt, shift, then the key ("ctrl+alt+r").
  std::string text() const;
  bool operator==(const Shortcut& o) const { return modifiers == o.modifiers && keysym == o.keysym; }
};

// Accelerator texts as the settings page writes them: parts joined by "+", case-insensitive,
// spaces around parts ignored; modifiers super (also "meta", "cmd", "command", "win"),
// ctrl ("control"), alt ("option"), shift; exactly one key: f1-f24, space, plus, enter, tab,
// backspace, pause, scrolllock, insert, delete, home, end, pageup, pagedown, up, down, left,
// right, clear, printscreen, contextmenu (also "arrowup" ... and "keya"/"digit1" forms), or any
// single character, which stands for its own X keysym ("ö" odiaeresis, "-" minus). Anything
// else is an error text.
std::expected<Shortcut, std::string> parse_accelerator(std::string_view text);

enum class KeyState { Pressed, Released };

class Hotkeys {
 public:
  Hotkeys();
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  using Handler = std::function<void(const Shortcut&, KeyState)>;

  // Any thread; waits until the X server has answered. Fails when the display cannot be opened,
  // the key has no key code, the shortcut is already registered here, or another client holds
  // the grab ("... bereits von einem anderen Programm belegt"). The handler runs on the hotkey
  // thread.
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, Handler handler);
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut);
  bool is_registered(const Shortcut& shortcut) const;
  // Drops every grab (the thread keeps running).
  void unregister_all();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace murrelix::shell
