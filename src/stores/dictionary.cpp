#include "stores/dictionary.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "stores/store_file.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace murrelix::dictionary {
namespace fs = std::filesystem;
using support::Json;

namespace {
std::expected<std::vector<std::string>, std::string> read_words(const Json& v) {
  if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", support::describe(v)));
  std::vector<std::string> words;
  words.reserve(v.size());
  for (const auto& item : v) {
    auto w = support::read_string(item);
    if (!w) return std::unexpected(w.error());
    words.push_back(std::move(*w));
  }
  return words;
}
}  // namespace

std::string Dictionary::as_whisper_prompt(std::string_view language) const {
  const bool german = language == "de";
  if (words.empty())
    return german ? "Hallo, dies ist eine Sprachaufnahme auf Deutsch." : "Hello, this is a voice recording in English.";
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ", ";
    joined += words[i];
  }
  return german ? "Folgende Begriffe können vorkommen: " + joined + ". Dies ist eine Sprachaufnahme auf Deutsch."
                : "The following terms may appear: " + joined + ". This is a voice recording in English.";
}

fs::path dictionary_path() { return support::app_dir(support::config_home()) / "dictionary.json"; }

std::expected<Dictionary, std::string> from_json(const Json& value) {
  Dictionary d;
  bool have_words = false;
  const support::Field fields[] = {support::field("words", d.words, read_words, &have_words)};
  if (auto r = support::read_record(value, fields, "struct Dictionary"); !r) return std::unexpected(r.error());
  if (!have_words) {
    if (value.is_array()) return std::unexpected(std::string("invalid length 0, expected struct Dictionary with 1 element"));
    return std::unexpected(std::string("missing field `words`"));
  }
  return d;
}

std::expected<Dictionary, std::string> from_json_text(std::string_view text) {
  auto value = support::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

Json to_json(const Dictionary& d) {
  Json j = Json::object();
  j["words"] = Json::array();
  for (const auto& w : d.words) j["words"].push_back(w);
  return j;
}

std::string to_pretty_json(const Dictionary& d) { return support::to_pretty(to_json(d)); }
std::string to_compact_json(const Dictionary& d) { return support::to_compact(to_json(d)); }

Dictionary load() {
  auto path = dictionary_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto text = support::read_text_file(path);
  if (!text) return {};
  auto d = from_json_text(*text);
  return d ? std::move(*d) : Dictionary{};
}

std::expected<void, std::string> save(const Dictionary& d) {
  return stores::replace_store_file(dictionary_path(), to_pretty_json(d), support::target::lib,
                                    [](std::string_view old) { return from_json_text(old).has_value(); });
}

}  // namespace murrelix::dictionary
