/*
 * Decodes UTF-8 one code point at a time with decode_utf8, and the other functions build on it.
 * next_code_point steps an offset forward, and lossy_utf8 re-encodes each decoded value, so every
 * broken sequence becomes U+FFFD. valid_utf8 stops at the first invalid sequence, char_count
 * counts decoding steps, and trim keeps the span from the first to the last code point it does not
 * skip.
 */
#include "support/text.hpp"

namespace murrelix::support {

Decoded decode_utf8(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  std::size_t len;
  char32_t cp;
  // The lo/hi bounds apply only to the second byte. E0 and F0 raise the floor to reject overlong
  // forms, ED lowers the ceiling to exclude surrogates, and F4 lowers it to stay at or below
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and lone continuation bytes start no sequence, so each is one replaced
    // byte.
    return {0xFFFD, 1, false};
  }
  // For example, "E0 80": 0x80 is below lo 0xA0, so the loop breaks at k = 1 and one byte is
  // replaced.
  std::size_t k = 1;
  for (; k < len; ++k) {
    // A sequence cut off by the end of the text keeps the k bytes it has.
    if (at + k >= s.size()) break;
    unsigned char x = b(k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (x & 0x3F);
  }
  // The maximal invalid prefix becomes one replacement character.
  if (k < len) return {0xFFFD, k, false};
  return {cp, len, true};
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  Decoded d = decode_utf8(s, i);
  i += d.size;
  return d.code_point;
}

// Picks 1 to 4 bytes by range. Values from decode_utf8 are at most 0x10FFFF, so the four-byte form
// fits.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_utf8(bytes, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

bool is_ascii_space(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Each step advances at least one byte because a Decoded size is at least 1, so the loop ends.
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

std::string_view trim(std::string_view text, bool (*is_space)(char32_t)) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < text.size()) {
    std::size_t at = i;
    Decoded d = decode_utf8(text, i);
    i += d.size;
    // Invalid bytes count as content and stay inside the trimmed span.
    if (d.valid && is_space(d.code_point)) continue;
    if (!seen) begin = at, seen = true;
    end = i;
  }
  // Empty or all-space input gives an empty view.
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

// trim returns a view into the temporary lossy string, so it is copied before that string is
// destroyed.
std::string trim_white_space(std::string_view bytes) { return std::string(trim(lossy_utf8(bytes))); }

}  // namespace murrelix::support
