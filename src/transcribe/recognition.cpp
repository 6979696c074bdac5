// Speech recognition with whisper.cpp.
#include <sched.h>

#include <atomic>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <whisper.h>

#include "stores/dictionary.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "transcribe/recognition_params.hpp"
#include "transcribe/text.hpp"
#include "transcribe/transcribe.hpp"

namespace murrelix::transcribe {
namespace {

constexpr float sample_rate = 16000.0f;
constexpr std::size_t single_segment_limit = 480000;  // 30 s at 16 kHz
constexpr std::string_view no_context_text = "Failed to create a new whisper context.";

std::string not_found(std::string_view model) {
  return fmt::format("Modell '{}' nicht gefunden. Bitte zuerst herunterladen.", model);
}

std::string whisper_error_text(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

// What the system reports as usable processors: the scheduler's affinity set first.
unsigned reported_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// Frees the decoding state and the context on every way out.
struct WhisperHandles {
  whisper_context* ctx = nullptr;
  whisper_state* state = nullptr;
  WhisperHandles() = default;
  WhisperHandles(const WhisperHandles&) = delete;
  WhisperHandles& operator=(const WhisperHandles&) = delete;
  ~WhisperHandles() {
    if (state) whisper_free_state(state);
    if (ctx) whisper_free(ctx);
  }
};

std::atomic<std::uint64_t> next_job_id{1};

}  // namespace


namespace {

// The classes of whisper.cpp's split pattern, byte by byte in the classic locale: every byte
// of a multi-byte UTF-8 character is "other".
enum class CharClass { letter, digit, space, other };

CharClass char_class(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CharClass::letter;
  if (c >= '0' && c <= '9') return CharClass::digit;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return CharClass::space;
  return CharClass::other;
}

bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string whisper_prompt(std::string_view prompt) {
  auto next_char = [&](std::size_t i) {
    ++i;
    while (i < prompt.size() && continuation_byte(static_cast<unsigned char>(prompt[i]))) ++i;
    return i;
  };
  std::string out;
  out.reserve(std::min(prompt.size(), prompt_max_bytes * 2));
  for (std::size_t start = 0; start < prompt.size();) {
    // One run of a class; of a long one only its last characters are kept, so that the
    // punctuation a run ends with (the closing sentence's period) stays.
    const CharClass cls = char_class(static_cast<unsigned char>(prompt[start]));
    std::size_t end = start, chars = 0;
    while (end < prompt.size() && char_class(static_cast<unsigned char>(prompt[end])) == cls) {
      end = next_char(end);
      ++chars;
    }
    std::size_t from = start;
    for (; chars > prompt_max_run; --chars) from = next_char(from);
    out.append(prompt.substr(from, end - from));
    start = end;
  }
  if (out.size() <= prompt_max_bytes) return out;
  std::size_t start = out.size() - prompt_max_bytes;
  while (start < out.size() && continuation_byte(static_cast<unsigned char>(out[start]))) ++start;
  if (std::size_t space = out.find(' ', start); space != std::string::npos) start = space;
  return out.substr(start);
}

int recognition_threads(unsigned parallelism) {
  unsigned half = parallelism / 2;
  return half >= 5 ? static_cast<int>(half) : 4;
}

bool use_single_segment(std::size_t n_samples) { return n_samples < single_segment_limit; }

RecognitionParams recognition_params(std::size_t n_samples, const std::string& language, const std::string& prompt,
                                     unsigned parallelism) {
  RecognitionParams p{whisper_context_default_params(), whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH)};
  whisper_context_params& c = p.context;
  c.use_gpu = false;
  c.flash_attn = false;
  c.gpu_device = 0;
  c.dtw_token_timestamps = false;
  c.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  c.dtw_n_top = -1;
  c.dtw_aheads = whisper_aheads{0, nullptr};
  c.dtw_mem_size = 134217728;

  whisper_full_params& f = p.full;
  f.beam_search.beam_size = 5;
  f.beam_search.patience = 1.0f;
  f.language = language.c_str();
  f.initial_prompt = prompt.c_str();
  f.print_special = false;
  f.print_progress = false;
  f.print_realtime = false;
  f.print_timestamps = false;
  f.suppress_blank = true;
  if (use_single_segment(n_samples)) f.single_segment = true;
  f.n_threads = recognition_threads(parallelism);
  return p;
}

std::expected<std::string, std::string> transcribe_blocking(std::string model_path,
                                                            std::vector<float> samples,
                                                            std::string language,
                                                            std::string prompt) {
  // whisper.cpp reads these as C strings: an embedded NUL would silently cut them.
  if (language.find('\0') != std::string::npos)
    return std::unexpected(std::string("Ungültige Spracheinstellung: Der Sprachcode enthält ein NUL-Zeichen."));
  if (prompt.find('\0') != std::string::npos)
    return std::unexpected(std::string("Ungültiges Wörterbuch: Der Prompt enthält ein NUL-Zeichen."));

  const std::string initial_prompt = whisper_prompt(prompt);
  const RecognitionParams params =
      recognition_params(samples.size(), language, initial_prompt, reported_parallelism());
  if (model_path.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("Fehler beim Laden des Modells: {}", no_context_text));
  // whisper.cpp trusts every count in the file: a damaged one crashes it or takes all memory.
  if (auto checked = check_model_file(model_path); !checked) {
    const auto& e = checked.error();
    return std::unexpected(fmt::format("Fehler beim Laden des Modells: {}", e.unreadable ? no_context_text : e.reason));
  }

  WhisperHandles h;
  h.ctx = whisper_init_from_file_with_params_no_state(model_path.c_str(), params.context);
  if (!h.ctx) return std::unexpected(fmt::format("Fehler beim Laden des Modells: {}", no_context_text));

  h.state = whisper_init_state(h.ctx);
  if (!h.state) return std::unexpected(fmt::format("Fehler beim Erstellen des Whisper-State: {}", no_context_text));

  if (samples.empty()) return std::unexpected(std::string("Transkriptionsfehler: Input sample buffer was empty."));
  if (samples.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(fmt::format("Transkriptionsfehler: {}", whisper_error_text(-1)));

  int rc = whisper_full_with_state(h.ctx, h.state, params.full, samples.data(), static_cast<int>(samples.size()));
  if (rc != 0) return std::unexpected(fmt::format("Transkriptionsfehler: {}", whisper_error_text(rc)));

  std::string text;
  int n = whisper_full_n_segments_from_state(h.state);
  for (int i = 0; i < n; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(h.state, i);
    if (!segment) continue;
    text += support::lossy_utf8(segment);
  }
  return support::trim_white_space(text);
}

std::expected<std::filesystem::path, std::string> find_model(std::string_view name) {
  if (!is_plain_model_name(name)) return std::unexpected(not_found(name));
  auto path = model_path(name);
  if (!detail::file_exists(path)) return std::unexpected(not_found(name));
  return path;
}

std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                   std::string_view model,
                                                   std::string_view language) {
  auto log = support::logger(support::target::transcribe);
  auto found = find_model(model);
  if (!found) return std::unexpected(found.error());
  const auto& path = *found;

  log->info("Transkribiere {:.1f}s Audio mit Modell '{}'...", static_cast<float>(samples.size()) / sample_rate,
            model);

  std::string prompt = dictionary::load().as_whisper_prompt(language);

  // On the caller's thread: it has nothing else to do meanwhile.
  std::uint64_t job_id = next_job_id.fetch_add(1);
  std::expected<std::string, std::string> result;
  try {
    // The file system's own bytes: a folder name that is not UTF-8 still names the file.
    result = transcribe_blocking(path.native(), std::vector<float>(samples.begin(), samples.end()),
                                 std::string(language), std::move(prompt));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Thread-Fehler: task {} panicked with message \"{}\"", job_id, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("Thread-Fehler: task {} panicked", job_id));
  }
  if (!result) return result;

  log->info("Transkription abgeschlossen: '{}...'", support::preview_bytes(*result, 50));
  return result;
}

}  // namespace murrelix::transcribe
