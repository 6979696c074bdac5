#pragma once
// The user's dictionary of terms and the recogniser prompt built from it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace murrelix::dictionary {

struct Dictionary {
  std::vector<std::string> words;  // kept exactly as stored: no sorting, trimming or limits

  // The initial prompt for the recogniser; German texts only for the exact language "de".
  std::string as_whisper_prompt(std::string_view language) const;

  bool operator==(const Dictionary&) const = default;
};

// <config home>/murrelix/dictionary.json; creates the folder first, ignoring a failure.
std::filesystem::path dictionary_path();

// Never fails: a missing, unreadable or invalid file gives the empty dictionary.
Dictionary load();

// Replaces the file with the pretty form; the error is the system's text.
std::expected<void, std::string> save(const Dictionary& dict);

// Readers: an object with the required key "words" (a list of strings), or an array holding
// exactly that list. From text, only white space may surround the value.
std::expected<Dictionary, std::string> from_json(const support::Json& value);
std::expected<Dictionary, std::string> from_json_text(std::string_view text);

support::Json to_json(const Dictionary& dict);
std::string to_pretty_json(const Dictionary& dict);
std::string to_compact_json(const Dictionary& dict);

}  // namespace murrelix::dictionary
