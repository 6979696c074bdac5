#pragma once
// The history of finished dictations, newest first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace murrelix::history {

inline constexpr std::size_t max_entries = 100;

struct HistoryEntry {
  std::uint64_t id = 0;
  std::string timestamp;  // local time "YYYY-MM-DD HH:MM:SS" as printed by `date`
  std::string raw_text;
  std::optional<std::string> cleaned_text;  // none when there was no clean-up
  std::string model;
  float duration_secs = 0.0f;

  bool operator==(const HistoryEntry&) const = default;
};

struct History {
  std::vector<HistoryEntry> entries;  // newest first
  std::uint64_t next_id = 1;

  bool operator==(const History&) const = default;
};

// <data home>/murrelix/history.json; creates the folder first, ignoring a failure.
std::filesystem::path history_path();

// Never fails: a missing, unreadable or invalid file gives the empty history.
History load();

// Replaces the file with the pretty form; the error is the system's text. Clearing the
// history is save(History{}).
std::expected<void, std::string> save(const History& history);

// Loads, puts a new entry in front (id from next_id, timestamp from `date`), keeps the newest
// 100 and saves. Load-change-save sequences never interleave, also across
// processes (an advisory lock on "history.json.lock" beside the file).
std::expected<void, std::string> add_entry(const std::string& raw_text, const std::optional<std::string>& cleaned_text,
                                           const std::string& model, float duration_secs);

// Loads, removes every entry with this id and saves (also when none matched).
std::expected<void, std::string> delete_entry(std::uint64_t id);

// The fallback timestamp: UTC "YYYY-MM-DD HH:MM:SS" for seconds since 1970 (negative counts as 0).
std::string utc_timestamp(std::int64_t seconds_since_epoch);

// Whether `date`'s trimmed answer has the form asked for: "2026-12-14 09:05:07", or with
// `date_only` its first ten characters. Anything else counts as a failed run.
bool has_timestamp_form(std::string_view text, bool date_only = false);

// Readers: object or array forms; any error makes the whole history invalid.
std::expected<History, std::string> from_json(const support::Json& value);
std::expected<History, std::string> from_json_text(std::string_view text);

support::Json to_json(const History& history);
std::string to_pretty_json(const History& history);
std::string to_compact_json(const History& history);

}  // namespace murrelix::history
