#include <array>

#include <fmt/format.h>

#include "ollama/http.hpp"
#include "ollama/ollama.hpp"
#include "ollama/text.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace murrelix::ollama {
namespace {

using support::Json;

constexpr long CHAT_TIMEOUT_SECS = 60;

constexpr std::string_view PROMPT_DE =
    "You are a text cleanup tool. Your task: Clean up German dictated text. Rules: Remove filler words "
    "(\xC3\xA4hm, also, quasi, halt, sozusagen, irgendwie). Fix grammar and punctuation. Keep content, "
    "meaning and tone exactly the same. Output ONLY the cleaned text, nothing else.";
constexpr std::string_view PROMPT_DE_FORMAL =
    "You are a text transformation tool. Your task: Transform German dictated text into clean, formal "
    "business German. Rules: Remove filler words. Fix grammar and punctuation. Replace any rude, informal "
    "or emotional words with polite formal alternatives. Keep the factual meaning. Output ONLY the "
    "transformed text, nothing else.";
constexpr std::string_view PROMPT_EN =
    "You are a text cleanup tool. Your task: Clean up English dictated text. Rules: Remove filler words "
    "(um, uh, like, you know, basically). Fix grammar and punctuation. Keep content, meaning and tone "
    "exactly the same. Output ONLY the cleaned text, nothing else.";
constexpr std::string_view PROMPT_EN_FORMAL =
    "You are a text transformation tool. Your task: Transform English dictated text into clean, formal "
    "business English. Rules: Remove filler words. Fix grammar and punctuation. Replace any rude, "
    "informal or emotional words with polite formal alternatives. Keep the factual meaning. Output ONLY "
    "the transformed text, nothing else.";

constexpr std::array<std::string_view, 5> LEAD_IN_PHRASES = {
    "Hier ist der bereinigte Text:", "Hier ist der korrigierte Text:", "Bereinigter Text:",
    "Here is the cleaned text:",     "Cleaned text:",
};

constexpr std::array<std::string_view, 5> REFUSAL_MARKERS = {
    "kann nicht", "cannot", "I'm sorry", "Es tut mir leid", "nicht dabei helfen",
};

constexpr std::string_view LOW_DOUBLE_QUOTE = "\xE2\x80\x9E";  // „

std::string_view system_prompt(const std::string& language, bool tone_filter) {
  bool german = language == "de";
  if (german) return tone_filter ? PROMPT_DE_FORMAL : PROMPT_DE;
  return tone_filter ? PROMPT_EN_FORMAL : PROMPT_EN;
}

std::string chat_request_body(const std::string& model, std::string_view system, const std::string& user) {
  // Keys in ascending order at every level.
  Json sys = Json::object();
  sys["content"] = system;
  sys["role"] = "system";
  Json usr = Json::object();
  usr["content"] = user;
  usr["role"] = "user";
  Json options = Json::object();
  options["temperature"] = 0.1;
  options["top_p"] = 0.9;
  Json body = Json::object();
  body["messages"] = Json::array({sys, usr});
  body["model"] = model;
  body["options"] = options;
  body["stream"] = false;
  return support::to_compact(body);
}

// GenerateResponse: the message's content wins over `response`; neither gives the empty text.
std::expected<std::string, std::string> read_answer(std::string_view body) {
  auto doc = support::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  std::optional<std::string> response;
  std::optional<std::string> content;
  auto read_message = [](const Json& v) -> std::expected<std::string, std::string> {
    std::optional<std::string> c;
    const support::Field fields[] = {support::field("content", c, support::read_string)};
    if (auto r = support::read_record(v, fields, "struct ChatMessage"); !r) return std::unexpected(r.error());
    if (!c) return std::unexpected(std::string("missing field `content`"));
    return std::move(*c);
  };
  const support::Field fields[] = {
      support::field("response", response, support::nullable(support::read_string)),
      support::field("message", content, support::nullable(read_message)),
  };
  if (auto r = support::read_record(*doc, fields, "struct GenerateResponse"); !r) return std::unexpected(r.error());
  if (content) return *content;
  return response.value_or(std::string());
}

std::string filter_answer(std::string_view answer) {
  std::string text(support::trim(answer));
  for (auto phrase : LEAD_IN_PHRASES) {
    if (auto end = detail::find_end_ignore_case(text, phrase))
      text = std::string(support::trim(std::string_view(text).substr(*end)));
  }
  // Enclosing quotation marks: ASCII on both ends, or the German low mark with an ASCII close.
  bool ascii_pair = !text.empty() && text.front() == '"' && text.back() == '"';
  bool german_pair = text.size() > 2 && text.starts_with(LOW_DOUBLE_QUOTE) && text.back() == '"';
  if (ascii_pair || german_pair) {
    text.erase(0, ascii_pair ? 1 : LOW_DOUBLE_QUOTE.size());
    if (!text.empty()) text.pop_back();
    text = std::string(support::trim(text));
  }
  return text;
}

bool is_refusal(std::string_view answer) {
  std::string lower = detail::to_lower_unicode(answer);
  for (auto marker : REFUSAL_MARKERS)
    if (lower.find(detail::to_lower_unicode(marker)) != std::string::npos) return true;
  return false;
}

}  // namespace

std::expected<std::string, std::string> clean_text(std::string_view base_url, const std::string& text,
                                                   const std::string& ollama_model,
                                                   const std::string& language, bool tone_filter) {
  if (support::trim(text).empty()) return text;
  auto log = support::logger(support::target::ollama);

  std::string_view system = system_prompt(language, tone_filter);
  std::string user = tone_filter ? fmt::format("Transform to formal: {}", text) : text;
  log->info("Sende Text an Ollama ({}) zur Bereinigung (tone_filter={})...", ollama_model, tone_filter);

  auto client = detail::Client::create(CHAT_TIMEOUT_SECS);
  if (!client) return std::unexpected(client.error());
  const std::string body = chat_request_body(ollama_model, system, user);
  detail::BoundedBody received;
  std::string error_body;
  auto response = client->send("POST", std::string(base_url) + "/api/chat", &body,
                               [&](long status, std::string_view piece) {
                                 if (!detail::is_success(status)) return detail::keep_for_excerpt(error_body, piece);
                                 return received.append(piece);
                               });
  if (!response.received) return std::unexpected(response.error.value_or("Keine Antwort vom Ollama-Server"));
  if (!detail::is_success(response.status)) {
    std::string error_text = response.error ? std::string() : detail::excerpt(error_body);
    return std::unexpected(fmt::format("Ollama-Fehler: {}", error_text));
  }
  if (received.too_large())
    return std::unexpected(
        fmt::format("Die Antwort des Ollama-Servers ist größer als {} MiB", detail::kMaxBody >> 20));
  if (response.error) return std::unexpected(*response.error);
  auto answer = read_answer(received.bytes());
  // The reader's text may quote the answer.
  if (!answer) return std::unexpected(detail::excerpt(answer.error()));

  std::string cleaned = filter_answer(*answer);
  if (is_refusal(cleaned)) {
    log->warn("Ollama hat die Bearbeitung verweigert, verwende Rohtext");
    return text;
  }
  // Pasting nothing would lose the dictation: an empty answer counts as a failed clean-up.
  if (cleaned.empty()) return std::unexpected(std::string("Ollama hat einen leeren Text geliefert"));
  log->info("Textbereinigung abgeschlossen: {} -> {} Zeichen", support::char_count(text), support::char_count(cleaned));
  return cleaned;
}

}  // namespace murrelix::ollama
