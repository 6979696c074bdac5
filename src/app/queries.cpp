#include "app/queries.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>

#include "support/process.hpp"
#include "support/text.hpp"

namespace murrelix::app {
namespace {

std::string lower_ascii(std::string s) {
  // "dark" is ASCII; the only other character whose lower case is one of its letters is the
  // Kelvin sign, which lowers to "k".
  for (std::size_t at; (at = s.find("\u212A")) != std::string::npos;) s.replace(at, 3, "k");
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool theme_is_dark(const char* schema) {
  auto out = support::run_process({"gsettings", "get", schema, "gtk-theme"});
  if (!out) return false;
  return lower_ascii(support::lossy_utf8(out->out)).find("dark") != std::string::npos;
}

}  // namespace

std::string detect_system_theme() {
  if (theme_is_dark("org.gnome.desktop.interface")) return "dark";
  if (theme_is_dark("org.cinnamon.desktop.interface")) return "dark";
  return "light";
}

support::Json monitor_infos(std::span<const shell::Monitor> monitors) {
  auto list = support::Json::array();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // Keys in alphabetical order.
    support::Json info = support::Json::object();
    info["height"] = static_cast<std::uint32_t>(std::max(m.height, 0));
    info["id"] = static_cast<std::uint64_t>(i);
    info["name"] = m.name ? *m.name : "Monitor " + std::to_string(i + 1);
    info["width"] = static_cast<std::uint32_t>(std::max(m.width, 0));
    info["x"] = static_cast<std::int32_t>(m.x);
    info["y"] = static_cast<std::int32_t>(m.y);
    list.push_back(std::move(info));
  }
  return list;
}

support::Json list_monitors(shell::Application& app) {
  if (!app.window("main")) return support::Json::array();
  auto monitors = app.monitors();
  return monitor_infos(monitors);
}

std::string get_platform() { return "linux"; }

bool is_recording(AppState& state) { return state.capture_active(); }

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    bool space = support::is_white_space(support::next_code_point(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

support::Json compute_stats(const history::History& history, std::string_view today) {
  std::uint64_t today_count = 0, words = 0;
  float duration = 0.0f;
  for (const auto& e : history.entries) {
    if (std::string_view(e.timestamp).starts_with(today)) ++today_count;
    words += count_words(e.cleaned_text ? *e.cleaned_text : e.raw_text);
    duration += e.duration_secs;
  }
  support::Json stats = support::Json::object();
  stats["today_recordings"] = today_count;
  stats["total_duration_secs"] = static_cast<double>(duration);
  stats["total_recordings"] = static_cast<std::uint64_t>(history.entries.size());
  stats["total_words"] = words;
  return stats;
}

std::string today_date() {
  if (auto out = support::run_process({"date", "+%Y-%m-%d"})) {
    auto text = support::trim_white_space(support::lossy_utf8(out->out));
    if (history::has_timestamp_form(text, /*date_only=*/true)) return text;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return history::utc_timestamp(secs).substr(0, 10);
}

support::Json get_stats() { return compute_stats(history::load(), today_date()); }

}  // namespace murrelix::app
