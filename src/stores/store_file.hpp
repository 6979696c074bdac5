#pragma once
// Pieces the three stores share: typed record fields and the guarded file replacement.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace murrelix::stores {

// A record field that stores what `read` gives into `out`, and marks `seen` when given.
template <typename T, typename Reader>
support::Field field(std::string_view key, T& out, Reader read, bool* seen = nullptr) {
  return {key, [&out, read, seen](const support::Json& v) -> std::expected<void, std::string> {
            auto r = read(v);
            if (!r) return std::unexpected(r.error());
            out = std::move(*r);
            if (seen) *seen = true;
            return {};
          }};
}

// Replaces the store file at `path` atomically. An existing file that cannot be read, or whose
// text `valid` rejects, is kept beside itself (with a warning to `log_target`) once the new
// content is durable and before it is renamed over the name; when that fails the file is left
// alone and an error returned.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& path, std::string_view content,
                                                    std::string_view log_target,
                                                    const std::function<bool(std::string_view)>& valid);

}  // namespace murrelix::stores
