#pragma once
// XDG folders and whole-file reads and atomic replacements.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace murrelix::support {

inline constexpr std::string_view app_folder = "murrelix";

// $XDG_CONFIG_HOME when absolute, else $HOME/.config; "." when neither is known.
std::filesystem::path config_home();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share; "." when neither is known.
std::filesystem::path data_home();

// <base>/murrelix, created with its parents (0777 before umask); a failure is ignored.
std::filesystem::path app_dir(const std::filesystem::path& base);

// The operating system's text for an errno value, e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

// Reads a whole file. The error is the system's text; invalid UTF-8 is an error too.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Runs once the new content is durable, with the path of the file about to be replaced; an error
// stops the replacement and leaves the old file as it was.
using BeforeReplace = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Replaces a file's content atomically: temporary file "<name>.tmp-<pid>-<n>" in the same folder,
// fsync, rename. A symbolic link at `path` is followed and its target replaced; the replaced
// file's permission bits are kept, a new file is readable by its owner only (0600). Temporary files of this name left by processes that are gone
// are removed first.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                   const BeforeReplace& before_replace = {});

// Keeps an unreadable store file as "<name>.corrupt-<UTC timestamp>" (a second link, else a
// copy) so that replacing it cannot destroy it; returns that path, or empty when it failed.
std::filesystem::path keep_aside_corrupt(const std::filesystem::path& path);

}  // namespace murrelix::support
