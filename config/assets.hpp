#pragma once
// The embedded front end and the rules by which page requests are answered from it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murrelix::config {

// Stored entry by exact, case-sensitive key ("/index.html"); nothing when absent or unreadable.
using AssetSource = std::function<std::optional<std::string>(std::string_view key)>;

struct ServedAsset {
  std::string key;   // the entry that answered, e.g. "/index.html"
  std::string bytes;
  std::string mime;
};

// Answers one page request path, already percent-decoded by the caller: one trailing "/"
// removed, one leading "/" removed, empty means "index.html"; then tried as the path,
// path + ".html", path + "/index.html", and finally "/index.html". Nothing only when even the
// start page is missing.
std::optional<ServedAsset> resolve_decoded_path(const AssetSource& source, std::string_view path);

// Content type: ".svg" by extension, otherwise the leading bytes, then the extension.
std::string content_type(std::string_view key, std::string_view bytes);

// The front end compiled into the program.
AssetSource embedded_assets();
// Every embedded key, sorted.
std::vector<std::string> embedded_asset_keys();

}  // namespace murrelix::config
