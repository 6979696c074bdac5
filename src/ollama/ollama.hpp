#pragma once
// Client of the local language-model server: status and installed models, model install with
// progress events, model removal, and the clean-up of a dictated text.
//
// Every operation takes the server's base address (config::OLLAMA_BASE_URL in the program, a
// loopback stub in tests), creates its own HTTP client, and keeps nothing afterwards. All calls
// block; run them on a task.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace murrelix::ollama {

// One entry of the server's model list (GET /api/tags).
struct ModelTag {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
};

namespace detail {
// The model list's body read strictly: `models` absent or null is no models; one bad entry
// spoils the whole list.
std::expected<std::vector<ModelTag>, std::string> read_tags(std::string_view body);
}  // namespace detail

// One installed model as the front end sees it.
struct OllamaModelInfo {
  std::string name;
  double size_gb = 0.0;     // gibibytes, one decimal
  std::string modified_at;  // date part only
};

struct OllamaStatus {
  bool installed = false;
  bool running = false;
  std::vector<OllamaModelInfo> models;
};

// Keys in declaration order: {"name","size_gb","modified_at"}, {"installed","running","models"}.
support::Json to_json(const OllamaModelInfo& info);
support::Json to_json(const OllamaStatus& status);

OllamaModelInfo to_ollama_model_info(const ModelTag& tag);

// Sends an event to all windows (the app forwards it to the shell).
using EmitFn = std::function<void(std::string_view event, const support::Json& payload)>;

// Never fails: a server that does not answer falls back to `which ollama` for `installed`.
OllamaStatus check_status(std::string_view base_url);

// Installs a model; sends "ollama-pull-progress" with the whole percentage whenever it changes,
// and 100 at the end of a successful pull.
std::expected<void, std::string> pull_model(std::string_view base_url, const std::string& model_name,
                                            const EmitFn& emit);

std::expected<void, std::string> delete_model(std::string_view base_url, const std::string& model_name);

// Cleans a recognised text up (or rewrites it formally with tone_filter). Returns the raw text
// unchanged when it is blank or the model refused; an error when the exchange fails or the
// answer is empty after filtering (the caller then keeps the raw text).
std::expected<std::string, std::string> clean_text(std::string_view base_url, const std::string& text,
                                                   const std::string& ollama_model,
                                                   const std::string& language, bool tone_filter);

// Bridge command bodies: replies as JSON (null for pull and delete).
std::expected<support::Json, std::string> check_ollama_status(std::string_view base_url);
std::expected<support::Json, std::string> pull_ollama_model(std::string_view base_url,
                                                            const std::string& model_name,
                                                            const EmitFn& emit);
std::expected<support::Json, std::string> delete_ollama_model(std::string_view base_url,
                                                              const std::string& model_name);

}  // namespace murrelix::ollama
