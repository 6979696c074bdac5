#pragma once
// What the three stores share: the guarded file replacement.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace murrelix::stores {

// Replaces the store file at `path` atomically. An existing file that cannot be read, or whose
// text `valid` rejects, is kept beside itself (with a warning to `log_target`) once the new
// content is durable and before it is renamed over the name; when that fails the file is left
// alone and an error returned.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& path, std::string_view content,
                                                    std::string_view log_target,
                                                    const std::function<bool(std::string_view)>& valid);

}  // namespace murrelix::stores
