#pragma once
// Case-insensitive search for filtering model answers (UTF-8 in, UTF-8 out).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace murrelix::ollama::detail {

// Unicode lower-case form.
std::string to_lower_unicode(std::string_view text);

// Searches needle in text with both in their lower-case forms; returns the byte offset in the
// original text just past the end of the first match.
std::optional<std::size_t> find_end_ignore_case(std::string_view text, std::string_view needle);

}  // namespace murrelix::ollama::detail
