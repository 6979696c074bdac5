#include "config/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>

#include <gio/gio.h>

#include "support/log.hpp"

extern "C" GResource* murrelix_frontend_get_resource(void);

namespace murrelix::config {
namespace {

constexpr std::string_view kResourceRoot = "/com/tarnvolde/murrelix/frontend";

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  return std::ranges::equal(tail, suffix, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::string_view extension(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::optional<std::string> by_extension(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"css", "text/css"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpg", "image/jpeg"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  std::string ext(extension(key));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto& [e, mime] : kTypes)
    if (e == ext) return std::string(mime);
  return std::nullopt;
}

std::optional<std::string> by_magic(std::string_view b) {
  auto starts = [&](std::string_view m) { return b.substr(0, m.size()) == m; };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (starts("RIFF"sv) && b.size() >= 12 && b.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts("wOFF"sv)) return "font/woff";
  if (starts("wOF2"sv)) return "font/woff2";
  if (starts("%PDF-"sv)) return "application/pdf";
  if (starts("\x00" "asm"sv)) return "application/wasm";
  return std::nullopt;
}

}  // namespace

std::string content_type(std::string_view key, std::string_view bytes) {
  if (ends_with_ci(key, ".svg")) return "image/svg+xml";
  if (auto m = by_magic(bytes)) return *m;
  if (auto m = by_extension(key)) return *m;
  return "application/octet-stream";
}

std::optional<ServedAsset> resolve_decoded_path(const AssetSource& source, std::string_view decoded) {
  std::string path(decoded);
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  auto log = support::logger(support::target::lib);
  const std::array<std::string, 4> tries = {
      "/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : tries) {
    if (auto bytes = source(key)) {
      auto mime = content_type(key, *bytes);
      return ServedAsset{key, std::move(*bytes), std::move(mime)};
    }
    log->debug("Asset {} nicht gefunden", key);
  }
  // The shell logs the failed request itself.
  return std::nullopt;
}

AssetSource embedded_assets() {
  // GResource's own lookup drops a trailing "/"; keys must match byte for byte.
  static const std::vector<std::string> keys = embedded_asset_keys();
  return [](std::string_view key) -> std::optional<std::string> {
    if (!std::ranges::binary_search(keys, key, std::less<>{})) return std::nullopt;
    std::string path = std::string(kResourceRoot) + std::string(key);
    GBytes* data = g_resource_lookup_data(murrelix_frontend_get_resource(), path.c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!data) return std::nullopt;
    gsize size = 0;
    auto* ptr = static_cast<const char*>(g_bytes_get_data(data, &size));
    std::string out(ptr ? ptr : "", size);
    g_bytes_unref(data);
    return out;
  };
}

std::vector<std::string> embedded_asset_keys() {
  std::vector<std::string> keys;
  GResource* res = murrelix_frontend_get_resource();
  std::vector<std::string> folders{std::string(kResourceRoot) + "/"};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    char** children = g_resource_enumerate_children(res, folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!children) continue;
    for (char** c = children; *c; ++c) {
      std::string full = folder + *c;
      if (full.ends_with('/'))
        folders.push_back(full);
      else
        keys.push_back(full.substr(kResourceRoot.size()));
    }
    g_strfreev(children);
  }
  std::ranges::sort(keys);
  return keys;
}

}  // namespace murrelix::config
