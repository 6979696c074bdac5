#pragma once
// UTF-8 for text from outside (child processes, servers, files): decoding with replacement,
// validation, white space, trimming, character counts.
#include <cstddef>
#include <string>
#include <string_view>

namespace murrelix::support {

// One code point decoded at a byte offset. An invalid sequence reads as U+FFFD with `valid`
// false; its `size` is the maximal invalid prefix (at least one byte), so that each broken
// sequence counts once, as the WHATWG and Unicode recommendations have it.
struct Decoded {
  char32_t code_point;
  std::size_t size;
  bool valid;
};
Decoded decode_utf8(std::string_view s, std::size_t at);
// Next code point at `i` (advanced past it).
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);
// Decodes bytes as UTF-8; each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// True when the whole text is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// C's isspace in the "C" locale: space, tab, line feed, vertical tab, form feed, return.
bool is_ascii_space(char32_t c);
// The text without the code points `is_space` accepts at both ends; an invalid sequence is
// never white space.
std::string_view trim(std::string_view text, bool (*is_space)(char32_t) = is_white_space);
// Decodes lossily, then removes Unicode white space at both ends.
std::string trim_white_space(std::string_view bytes);
// Code points of a text, counting each invalid sequence as one.
std::size_t char_count(std::string_view text);

}  // namespace murrelix::support
