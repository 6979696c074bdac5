#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ollama/http.hpp"
#include "ollama/ollama.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace murrelix::ollama {
namespace {

using support::Json;

constexpr long STATUS_TIMEOUT_SECS = 3;
constexpr long PULL_TIMEOUT_SECS = 1800;
constexpr long DELETE_TIMEOUT_SECS = 30;

std::expected<ModelTag, std::string> read_model_tag(const Json& v) {
  ModelTag tag;
  std::optional<std::string> name;
  const support::Field fields[] = {
      support::field("name", name, support::nullable(support::read_string)),
      support::field("size", tag.size, support::nullable(support::read_u64)),
      support::field("modified_at", tag.modified_at, support::nullable(support::read_string)),
  };
  if (auto r = support::read_record(v, fields, "struct ModelTag"); !r) return std::unexpected(r.error());
  if (!name) return std::unexpected(std::string("missing field `name`"));
  tag.name = std::move(*name);
  return tag;
}

}  // namespace

std::expected<std::vector<ModelTag>, std::string> detail::read_tags(std::string_view body) {
  auto doc = support::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  std::optional<std::vector<ModelTag>> models;
  auto read_models = [](const Json& v) -> std::expected<std::vector<ModelTag>, std::string> {
    if (!v.is_array()) return std::unexpected("invalid type: " + support::describe(v) + ", expected a sequence");
    std::vector<ModelTag> out;
    for (const auto& item : v) {
      auto tag = read_model_tag(item);
      if (!tag) return std::unexpected(tag.error());
      out.push_back(std::move(*tag));
    }
    return out;
  };
  const support::Field fields[] = {support::field("models", models, support::nullable(read_models))};
  if (auto r = support::read_record(*doc, fields, "struct TagsResponse"); !r) return std::unexpected(r.error());
  return models.value_or(std::vector<ModelTag>{});
}

namespace {

struct PullProgress {
  std::optional<std::string> status;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> completed;
};

// What one line of the pull stream says.
struct PullLine {
  std::optional<PullProgress> progress;   // empty when the line is not a readable record
  std::optional<std::string> server_error;
};

PullLine read_pull_line(std::string_view line) {
  PullLine out;
  auto doc = support::parse_strict(line);
  if (!doc) return out;
  if (doc->is_object()) {
    auto it = doc->find("error");
    if (it != doc->end() && !it->is_null()) {
      out.server_error = it->is_string() ? it->get<std::string>() : support::to_compact(*it);
      return out;
    }
  }
  PullProgress p;
  const support::Field fields[] = {
      support::field("status", p.status, support::nullable(support::read_string)),
      support::field("total", p.total, support::nullable(support::read_u64)),
      support::field("completed", p.completed, support::nullable(support::read_u64)),
  };
  if (support::read_record(*doc, fields, "struct PullProgress")) out.progress = p;
  return out;
}

std::uint32_t whole_percent(std::uint64_t completed, std::uint64_t total) {
  double percent = static_cast<double>(completed) / static_cast<double>(total) * 100.0;
  constexpr double max = std::numeric_limits<std::uint32_t>::max();
  if (!(percent > 0.0)) return 0;
  if (percent >= max) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(percent);
}

}  // namespace

Json to_json(const OllamaModelInfo& info) {
  Json j = Json::object();
  j["name"] = info.name;
  j["size_gb"] = info.size_gb;
  j["modified_at"] = info.modified_at;
  return j;
}

Json to_json(const OllamaStatus& status) {
  Json j = Json::object();
  j["installed"] = status.installed;
  j["running"] = status.running;
  j["models"] = Json::array();
  for (const auto& m : status.models) j["models"].push_back(to_json(m));
  return j;
}

OllamaModelInfo to_ollama_model_info(const ModelTag& tag) {
  OllamaModelInfo info;
  info.name = tag.name;
  if (tag.size) {
    double tenths = static_cast<double>(*tag.size) * (1.0 / 1073741824.0) * 10.0;
    info.size_gb = std::round(tenths) / 10.0;  // halves away from zero
  }
  if (tag.modified_at) info.modified_at = tag.modified_at->substr(0, tag.modified_at->find('T'));
  return info;
}

OllamaStatus check_status(std::string_view base_url) {
  // A client that cannot be created counts as a server that does not answer.
  if (auto client = detail::Client::create(STATUS_TIMEOUT_SECS)) {
    // The probe only needs the status; its body is left unread.
    auto probe = client->send("GET", std::string(base_url), nullptr, [](long, std::string_view) { return false; });
    if (probe.received && detail::is_success(probe.status)) {
      OllamaStatus status{true, true, {}};
      detail::BoundedBody body;
      auto tags = client->send("GET", std::string(base_url) + "/api/tags", nullptr,
                               [&body](long, std::string_view piece) { return body.append(piece); });
      if (tags.received && !tags.error && !body.too_large()) {
        if (auto list = detail::read_tags(body.bytes())) {
          for (const auto& tag : *list) status.models.push_back(to_ollama_model_info(tag));
        }
      }
      return status;
    }
  }
  auto which = support::run_process({"which", "ollama"});
  return OllamaStatus{which && which->success(), false, {}};
}

std::expected<void, std::string> pull_model(std::string_view base_url, const std::string& model_name,
                                            const EmitFn& emit) {
  auto log = support::logger(support::target::ollama);
  log->info("Lade Ollama-Modell: {}", model_name);
  auto client = detail::Client::create(PULL_TIMEOUT_SECS);
  if (!client) return std::unexpected(client.error());

  Json body = Json::object();
  body["name"] = model_name;
  body["stream"] = true;
  const std::string body_text = support::to_compact(body);

  detail::LineReader lines(detail::kMaxBody);
  std::uint32_t last_percent = 0;
  std::string error_body;
  std::optional<std::string> server_error;

  auto on_line = [&](std::string_view text) {
    auto line = read_pull_line(text);
    if (line.server_error) {
      server_error = std::move(line.server_error);
      return false;
    }
    if (!line.progress || !line.progress->total || !line.progress->completed || *line.progress->total == 0)
      return true;
    std::uint32_t percent = whole_percent(*line.progress->completed, *line.progress->total);
    if (percent != last_percent) {
      last_percent = percent;
      emit("ollama-pull-progress", Json(percent));
    }
    return true;
  };
  auto on_body = [&](long status, std::string_view piece) {
    if (!detail::is_success(status)) return detail::keep_for_excerpt(error_body, piece);
    return lines.feed(piece, on_line);
  };

  auto response = client->send("POST", std::string(base_url) + "/api/pull", &body_text, on_body);
  if (!response.received) return std::unexpected(response.error.value_or("Keine Antwort vom Ollama-Server"));
  if (!detail::is_success(response.status)) {
    std::string text = response.error ? std::string() : detail::excerpt(error_body);
    return std::unexpected(fmt::format("Ollama pull fehlgeschlagen: {}", text));
  }
  if (lines.too_long())
    return std::unexpected(fmt::format("Ollama pull fehlgeschlagen: Eine Zeile der Antwort ist größer als {} MiB",
                                       detail::kMaxBody >> 20));
  // A last line without its line feed counts like any other.
  if (!server_error) lines.finish(on_line);
  if (server_error)
    return std::unexpected(fmt::format("Ollama pull fehlgeschlagen: {}", detail::excerpt(*server_error)));
  if (response.error) return std::unexpected(*response.error);
  emit("ollama-pull-progress", Json(std::uint32_t{100}));
  log->info("Ollama-Modell {} heruntergeladen", model_name);
  return {};
}

std::expected<void, std::string> delete_model(std::string_view base_url, const std::string& model_name) {
  auto log = support::logger(support::target::ollama);
  log->info("Deinstalliere Ollama-Modell: {}", model_name);
  auto client = detail::Client::create(DELETE_TIMEOUT_SECS);
  if (!client) return std::unexpected(client.error());

  Json body = Json::object();
  body["name"] = model_name;
  const std::string body_text = support::to_compact(body);
  std::string error_body;
  auto response = client->send("DELETE", std::string(base_url) + "/api/delete", &body_text,
                               [&error_body](long status, std::string_view piece) {
                                 if (detail::is_success(status)) return false;  // not read
                                 return detail::keep_for_excerpt(error_body, piece);
                               });
  if (!response.received) return std::unexpected(response.error.value_or("Keine Antwort vom Ollama-Server"));
  if (detail::is_success(response.status)) {
    log->info("Ollama-Modell {} deinstalliert", model_name);
    return {};
  }
  std::string text = response.error ? std::string() : detail::excerpt(error_body);
  return std::unexpected(fmt::format("Ollama delete fehlgeschlagen: {}", text));
}

std::expected<Json, std::string> check_ollama_status(std::string_view base_url) {
  return to_json(check_status(base_url));
}

std::expected<Json, std::string> pull_ollama_model(std::string_view base_url, const std::string& model_name,
                                                   const EmitFn& emit) {
  if (auto r = pull_model(base_url, model_name, emit); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

std::expected<Json, std::string> delete_ollama_model(std::string_view base_url, const std::string& model_name) {
  if (auto r = delete_model(base_url, model_name); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace murrelix::ollama
