#include "stores/settings.hpp"

#include <sys/stat.h>

#include "stores/store_file.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace murrelix::settings {
namespace fs = std::filesystem;
using support::Json;

fs::path settings_path() { return support::app_dir(support::config_home()) / "settings.json"; }

std::expected<AppSettings, std::string> from_json(const Json& value) {
  AppSettings s;
  const support::Field fields[] = {
      support::field("model", s.model, support::read_string),
      support::field("language", s.language, support::read_string),
      support::field("hotkey", s.hotkey, support::read_string),
      support::field("ui_language", s.ui_language, support::read_string),
      support::field("theme", s.theme, support::read_string),
      support::field("max_duration_secs", s.max_duration_secs, support::read_u32),
      support::field("auto_paste", s.auto_paste, support::read_bool),
      support::field("ollama_enabled", s.ollama_enabled, support::read_bool),
      support::field("ollama_model", s.ollama_model, support::read_string),
      support::field("tone_filter", s.tone_filter, support::read_bool),
      support::field("audio_device", s.audio_device, support::read_string),
      support::field("overlay_monitor", s.overlay_monitor, support::read_i32),
  };
  if (auto r = support::read_record(value, fields, "struct AppSettings"); !r) return std::unexpected(r.error());
  return s;
}

std::expected<AppSettings, std::string> from_json_text(std::string_view text) {
  auto value = support::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

Json to_json(const AppSettings& s) {
  Json j = Json::object();
  j["model"] = s.model;
  j["language"] = s.language;
  j["hotkey"] = s.hotkey;
  j["ui_language"] = s.ui_language;
  j["theme"] = s.theme;
  j["max_duration_secs"] = s.max_duration_secs;
  j["auto_paste"] = s.auto_paste;
  j["ollama_enabled"] = s.ollama_enabled;
  j["ollama_model"] = s.ollama_model;
  j["tone_filter"] = s.tone_filter;
  j["audio_device"] = s.audio_device;
  j["overlay_monitor"] = s.overlay_monitor;
  return j;
}

std::string to_pretty_json(const AppSettings& s) { return support::to_pretty(to_json(s)); }
std::string to_compact_json(const AppSettings& s) { return support::to_compact(to_json(s)); }

std::expected<AppSettings, std::string> load_from_disk() {
  auto path = settings_path();
  auto log = support::logger(support::target::settings);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log->info("Keine Einstellungsdatei gefunden, verwende Standardwerte");
    return AppSettings{};
  }
  auto text = support::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto record = from_json_text(*text);
  if (!record) return std::unexpected(record.error());
  log->info("Einstellungen geladen von {}", path.string());
  return record;
}

std::expected<void, std::string> save_to_disk(const AppSettings& s) {
  auto path = settings_path();
  auto text = to_pretty_json(s);
  auto written = stores::replace_store_file(path, text, support::target::settings,
                                            [](std::string_view old) { return from_json_text(old).has_value(); });
  if (!written) return written;
  support::logger(support::target::settings)->info("Einstellungen gespeichert in {}", path.string());
  return {};
}

}  // namespace murrelix::settings
