#include "ollama/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "support/text.hpp"

namespace murrelix::ollama::detail {
namespace {

// The C.UTF-8 locale carries the full Unicode case tables; without it only ASCII is folded.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void append_lower(char32_t cp, std::string& out) {
  if (cp == 0x130) {  // capital I with dot: "i" and a combining dot above
    out += "i\xCC\x87";
    return;
  }
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    return;
  }
  locale_t loc = utf8_locale();
  support::append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
}

// The lower-case form of the character at `at` (an invalid sequence is kept as it is: it
// matches only itself) into `out`, which it replaces; returns the character's size in the text.
std::size_t fold_one(std::string_view text, std::size_t at, std::string& out) {
  out.clear();
  support::Decoded d = support::decode_utf8(text, at);
  if (d.valid) append_lower(d.code_point, out);
  else out.append(text.substr(at, d.size));
  return d.size;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out, one;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    i += fold_one(text, i, one);
    out += one;
  }
  return out;
}

// Walks the text's lower-case form without building it: a match may begin at any byte of a
// character's folded form, and ends in the character whose folded bytes complete it.
std::optional<std::size_t> find_end_ignore_case(std::string_view text, std::string_view needle) {
  std::string low_needle = to_lower_unicode(needle);
  if (low_needle.empty()) return 0;
  std::string first, next;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t first_end = i + fold_one(text, i, first);
    for (std::size_t offset = 0; offset < first.size(); ++offset) {
      std::string_view folded = std::string_view(first).substr(offset);
      std::size_t matched = 0, end = first_end;
      for (;;) {
        std::size_t n = std::min(folded.size(), low_needle.size() - matched);
        if (folded.substr(0, n) != std::string_view(low_needle).substr(matched, n)) break;
        matched += n;
        if (matched == low_needle.size()) return end;
        if (end >= text.size()) break;
        end += fold_one(text, end, next);
        folded = next;
      }
    }
    i = first_end;
  }
  return std::nullopt;
}

}  // namespace murrelix::ollama::detail
