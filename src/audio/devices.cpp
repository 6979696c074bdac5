#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "audio/capture.hpp"
#include "audio/device_list.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace murrelix::audio {

namespace device_list {

std::string to_utf8_lossy(std::string_view bytes) { return support::lossy_utf8(bytes); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> find_description(std::string_view long_listing, std::string_view source) {
  bool in_source = false;
  for (std::string_view raw : split_lines(long_listing)) {
    std::string_view line = support::trim(raw, support::is_ascii_space);
    if (line.starts_with("Name:")) {
      in_source = support::trim(line.substr(5), support::is_ascii_space) == source;
      continue;
    }
    if (!in_source) continue;
    if (line.find("device.description") != std::string_view::npos) {
      std::size_t q = line.find('"');
      if (q == std::string_view::npos) continue;
      // pactl escapes quotes and backslashes inside a quoted value.
      std::string text;
      for (std::size_t i = q + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        text += line[i];
      }
      if (text.empty()) return std::nullopt;
      return text;
    }
    if (line.starts_with("Source #")) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<AudioDevice> fallback_from(const std::optional<std::vector<std::optional<std::string>>>& names,
                                       const std::optional<std::string>& default_name) {
  std::vector<AudioDevice> out;
  if (names) {
    for (const auto& name : *names) {
      if (!name) continue;
      out.push_back({*name, *name, default_name && *name == *default_name});
    }
  }
  if (out.empty() && default_name) out.push_back({*default_name, *default_name, true});
  return out;
}

}  // namespace device_list

namespace {

std::optional<std::string> pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  auto run = support::run_process(args);
  // A run that failed (no sound server, a hung tool) is no answer, whatever it printed.
  if (!run || !run->success()) return std::nullopt;
  return device_list::to_utf8_lossy(run->out);
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t t = line.find('\t');
    fields.push_back(line.substr(0, t));
    if (t == std::string_view::npos) break;
    line.remove_prefix(t + 1);
  }
  return fields;
}

}  // namespace

support::Json to_json(const AudioDevice& device) {
  support::Json j = support::Json::object();
  j["id"] = device.id;
  j["name"] = device.name;
  j["is_default"] = device.is_default;
  return j;
}

support::Json to_json(const std::vector<AudioDevice>& devices) {
  support::Json j = support::Json::array();
  for (const auto& d : devices) j.push_back(to_json(d));
  return j;
}

std::vector<AudioDevice> list_input_devices() {
  std::optional<std::string> default_name;
  if (auto out = pactl({"get-default-source"})) default_name = std::string(support::trim(*out, support::is_ascii_space));

  auto short_listing = pactl({"list", "sources", "short"});
  if (!short_listing) return list_input_devices_fallback();

  std::vector<AudioDevice> devices;
  for (std::string_view line : device_list::split_lines(*short_listing)) {
    auto fields = split_tabs(line);
    if (fields.size() < 2) continue;
    std::string name(fields[1]);
    if (name.find(".monitor") != std::string::npos) continue;
    // Looked up anew for each source: the long listing may change between runs.
    std::optional<std::string> description;
    if (auto long_listing = pactl({"list", "sources"})) description = device_list::find_description(*long_listing, name);
    bool is_default = default_name && name == *default_name;
    devices.push_back({name, description.value_or(name), is_default});
  }
  if (devices.empty()) return list_input_devices_fallback();
  return devices;
}

std::vector<AudioDevice> list_input_devices_fallback() {
  auto host = capture::Host::default_host();
  std::optional<std::string> default_name;
  if (auto dev = host.default_input_device()) {
    if (auto name = dev->name()) default_name = *name;
  }
  std::optional<std::vector<std::optional<std::string>>> names;
  if (auto devs = host.input_devices()) {
    names.emplace();
    for (const auto& d : *devs) {
      auto name = d.name();
      names->push_back(name ? std::optional<std::string>(*name) : std::nullopt);
    }
  }
  return device_list::fallback_from(names, default_name);
}

}  // namespace murrelix::audio
