#pragma once
// The built-in configuration the shell needs before it opens anything: product data, the
// windows to create, the asset resolver behind the program's own URI scheme and the permission
// check for "plugin:" bridge calls. Plain data; filled once at start-up and never changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murrelix::shell {

// One window as the program defines it. Sizes are logical pixels.
struct WindowDefinition {
  std::string label;
  std::string title;
  // A page of the embedded front end ("index.html", "/overlay.html"), served from the program's
  // own scheme. An absolute URL ("https://...", "data:...") is loaded as it is; such a page never
  // gets the bridge.
  std::string url;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool create = true;        // created at start (otherwise ignored)
  bool visible = true;       // shown when created
  bool focus = true;         // takes the input focus when shown
  bool focusable = true;     // false: the window never takes the keyboard focus
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;  // RGBA visual and a transparent web view background
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
};

// One served file. `bytes` must stay valid while `owner` lives (or be static data); the shell
// copies nothing and keeps `owner` until the web view has taken the response.
struct Asset {
  std::string_view bytes;
  std::string mime;                    // empty: the shell guesses from the name and the bytes
  std::shared_ptr<const void> owner;   // optional
};

// Called with the percent-decoded path of a request on the program's own scheme, exactly as it
// stands in the URI ("/", "", "/overlay", "/assets/index-abc.js"); invalid UTF-8 in the decoded
// bytes is replaced by U+FFFD. Fallbacks and content-type rules are the resolver's. Nothing:
// the request fails (and is logged). May be called from any thread.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// Called with the part after "plugin:" ("event|listen"); false rejects the call with
// "Command plugin:event|listen not allowed by ACL". Only calls from the program's own pages in
// its own windows ever reach it (other pages get no bridge at all). Main thread.
using PermissionCheck = std::function<bool(std::string_view plugin_command)>;

struct Context {
  std::string product_name;  // also the application name shown by the desktop
  std::string version;
  std::string identifier;    // reverse-domain application id; the single-instance bus name
  std::vector<WindowDefinition> windows;
  AssetResolver assets;
  PermissionCheck permitted;  // empty: every "plugin:" call is refused
  // Targets that plugin:shell|open and Application::open_link accept (a PCRE pattern matched
  // against the whole URL text); anything else fails with an error and nothing is opened.
  std::string link_open_rule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
  // Default icon of every window: raw RGBA, rows top to bottom, not premultiplied. Empty: none.
  std::vector<std::uint8_t> window_icon_rgba;
  int window_icon_width = 32;
  int window_icon_height = 32;
  // Whether every own page gets the global object `window.murrelix` (the internal entry point
  // `window.__murrelixInternals` is always there).
  bool global_script = true;
  // How long a hidden window's page waits at most for the first shown window's page to listen
  // and be drawn.
  unsigned held_page_timeout_ms = 2000;
};

}  // namespace murrelix::shell
