#include "ollama/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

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

// Lower-case form plus, for each of its bytes, where the source character ends in the original.
struct Folded {
  std::string text;
  std::vector<std::size_t> source_end;
};

Folded fold(std::string_view text) {
  Folded f;
  f.text.reserve(text.size());
  f.source_end.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Invalid bytes are kept as they are: they match only themselves.
    support::Decoded d = support::decode_utf8(text, i);
    if (d.valid) append_lower(d.code_point, f.text);
    else f.text.append(text.substr(i, d.size));
    f.source_end.resize(f.text.size(), i + d.size);
    i += d.size;
  }
  return f;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) { return fold(text).text; }

std::optional<std::size_t> find_end_ignore_case(std::string_view text, std::string_view needle) {
  Folded hay = fold(text);
  std::string low_needle = to_lower_unicode(needle);
  if (low_needle.empty()) return 0;
  std::size_t at = hay.text.find(low_needle);
  if (at == std::string::npos) return std::nullopt;
  return hay.source_end[at + low_needle.size() - 1];
}

}  // namespace murrelix::ollama::detail
