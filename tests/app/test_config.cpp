#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "config/assets.hpp"
#include "config/context.hpp"
#include "config/permissions.hpp"

using namespace murrelix;

namespace {
// A request, the asset key it must be served from, and that asset's type.
struct ServedCase {
  const char* request;
  const char* key;
  const char* mime;
};

template <typename Source, std::size_t N>
void expect_served(const Source& source, const ServedCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto served = config::resolve_decoded_path(source, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->mime, c.mime) << c.request;
  }
}
}  // namespace

TEST(Permissions, GrantTable) {
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", true},
      {"plugin:event|listen", "overlay", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:shell|open", "main", true},
      {"plugin:global-shortcut|register", "main", true},
      {"plugin:window|hide", "overlay", true},
      {"plugin:window|show", "overlay", true},
      {"plugin:notification|notify", "overlay", true},
      {"plugin:app|shell_version", "main", true},
      {"plugin:shell|execute", "main", false},
      {"plugin:shell|spawn", "main", false},
      {"plugin:global-shortcut|unregister_all", "main", false},
      {"plugin:window|set_always_on_top", "main", false},
      {"plugin:window|set_position", "main", false},
      {"plugin:window|set_decorations", "main", false},
      {"plugin:window|set_min_size", "main", false},
      {"plugin:event|Listen", "main", false},
      {"plugin:event|listen", "other", false},
      {"event|listen", "main", false},
      {"get_settings", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::command_allowed(c.command, c.window), c.allowed) << c.command << " in " << c.window;
}

TEST(Permissions, ResolvedListByFacility) {
  std::map<std::string, int> per_facility;
  for (auto name : config::allowed_commands()) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    ++per_facility[std::string(name.substr(7, bar - 7))];
  }
  const std::map<std::string, int> expected = {
      {"app", 7},   {"event", 4},     {"global-shortcut", 3}, {"image", 5}, {"menu", 22},
      {"notification", 16}, {"path", 8}, {"resources", 1},    {"shell", 1}, {"tray", 11},
      {"webview", 4}, {"window", 33}};
  EXPECT_EQ(per_facility, expected);
}

namespace {

config::AssetSource map_source(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view key) -> std::optional<std::string> {
    auto it = files.find(std::string(key));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

}  // namespace

TEST(Assets, RequestPathsResolve) {
  auto source = map_source({{"/index.html", "<!doctype html>start"},
                            {"/overlay.html", "<!doctype html>overlay"},
                            {"/assets/index-1a2b3c4d.js", "export{}"},
                            {"/assets/index-1a2b3c4d.css", "body{}"},
                            {"/favicon.png", kPng},
                            {"/docs/index.html", "docs"},
                            {"/\xC3\xA4.txt", "umlaut"}});
  const ServedCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/overlay", "/overlay.html", "text/html"},
      {"/overlay.html", "/overlay.html", "text/html"},
      {"/overlay/", "/overlay.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/Overlay.html", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/favicon.png", "/favicon.png", "image/png"},
      {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js", "text/javascript"},
      {"/assets/index-1a2b3c4d.css", "/assets/index-1a2b3c4d.css", "text/css"},
      {"/\xC3\xA4.txt", "/\xC3\xA4.txt", "text/plain"},
      {"/\xEF\xBF\xBD", "/index.html", "text/html"},
  };
  expect_served(source, cases);
}

TEST(Assets, NothingWithoutStartPage) {
  auto source = map_source({{"/overlay.html", "x"}});
  EXPECT_FALSE(config::resolve_decoded_path(source, "/settings"));
  EXPECT_TRUE(config::resolve_decoded_path(source, "/overlay"));
}

TEST(Assets, ContentTypeMagicBeforeExtension) {
  struct Case {
    const char* key;
    std::string bytes;
    const char* mime;
  };
  const Case cases[] = {
      {"/favicon.png", kPng, "image/png"},
      {"/picture.html", kPng, "image/png"},
      {"/icon.svg", kPng, "image/svg+xml"},
      {"/icon.svg", "<svg/>", "image/svg+xml"},
      {"/font.woff2", "wOF2....", "font/woff2"},
      {"/a.js", "console.log(1)", "text/javascript"},
      {"/a.css", "body{}", "text/css"},
      {"/data.bin", "??", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::content_type(c.key, c.bytes), c.mime) << c.key;
}

TEST(Assets, EmbeddedFrontEndHasBothPages) {
  auto keys = config::embedded_asset_keys();
  EXPECT_NE(std::ranges::find(keys, "/index.html"), keys.end());
  EXPECT_NE(std::ranges::find(keys, "/overlay.html"), keys.end());
  auto source = config::embedded_assets();
  for (const auto& key : keys) EXPECT_TRUE(source(key)) << key;
  EXPECT_FALSE(source("/no-such-file"));
}

// The real resource, not a map: its own lookup forgives a trailing "/", the table must not.
TEST(Assets, EmbeddedKeysAreMatchedExactly) {
  auto source = config::embedded_assets();
  for (const char* key : {"/overlay.html/", "/index.html/", "//overlay.html", "/Overlay.html", "/favicon.png/"})
    EXPECT_FALSE(source(key)) << key;
  const ServedCase cases[] = {
      {"/overlay.html//", "/index.html", "text/html"},
      {"/overlay.html/", "/overlay.html", "text/html"},
      {"/overlay", "/overlay.html", "text/html"},
      {"/favicon.png//", "/index.html", "text/html"},
      {"/favicon.png", "/favicon.png", "image/png"},
      {"/", "/index.html", "text/html"},
  };
  expect_served(source, cases);
}

TEST(Context, WindowsAndGrant) {
  auto ctx = config::build_context(config::embedded_assets());
  EXPECT_EQ(ctx.product_name, "Murrelix");
  EXPECT_EQ(ctx.version, "1.0.0");
  ASSERT_EQ(ctx.windows.size(), 2u);
  const auto& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Murrelix");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 380);
  EXPECT_EQ(main.height, 770);
  EXPECT_EQ(main.min_width, 380);
  EXPECT_EQ(main.min_height, 500);
  EXPECT_TRUE(main.center && main.visible && main.resizable && main.decorations && main.focus);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar);
  const auto& ov = ctx.windows[1];
  EXPECT_EQ(ov.label, "overlay");
  EXPECT_EQ(ov.url, "/overlay.html");
  EXPECT_EQ(ov.width, 380);
  EXPECT_EQ(ov.height, 100);
  EXPECT_FALSE(ov.min_width.has_value());
  EXPECT_TRUE(ov.transparent && ov.always_on_top && ov.skip_taskbar);
  EXPECT_FALSE(ov.visible || ov.focus || ov.focusable || ov.resizable || ov.decorations || ov.shadow || ov.center);

  EXPECT_TRUE(ctx.permitted("event|listen"));
  EXPECT_FALSE(ctx.permitted("shell|execute"));
  auto page = ctx.assets("/overlay");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_NE(page->bytes.find("<"), std::string_view::npos);
  EXPECT_EQ(ctx.window_icon_rgba.size(), 32u * 32u * 4u);
}
