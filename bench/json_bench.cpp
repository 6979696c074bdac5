// The strict JSON reader against the library's plain parse of the same text: model lists of
// 1 to 16 MB (as /api/tags sends them) and a 100-entry history. Prints MB/s of both and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "stores/history.hpp"
#include "support/json.hpp"

using murrelix::support::Json;

namespace {

std::string model_list(std::size_t bytes) {
  std::string text = "{\"models\":[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += fmt::format(
        R"({{"name":"model-{0}:latest","model":"model-{0}:latest","modified_at":"2024-05-01T10:22:31.5+02:00",)"
        R"("size":{1},"digest":"sha256:{0:064}","details":{{"parent_model":"","format":"gguf",)"
        R"("family":"llama","families":["llama"],"parameter_size":"3.2B","quantization_level":"Q4_K_M"}}}})",
        i, 4920753328ull + i);
  }
  return text + "]}";
}

std::string history_text() {
  murrelix::history::History h;
  for (std::uint64_t id = 100; id >= 1; --id)
    h.entries.push_back({id, "2026-12-14 09:05:07", std::string(300, 'w') + " \"zitiert\" und ü", "bereinigt",
                         "base", 12.5f});
  h.next_id = 101;
  return murrelix::history::to_pretty_json(h);
}

// Best of several runs, in MB/s.
template <typename Parse>
double rate(const std::string& text, Parse parse) {
  const int runs = text.size() > (4u << 20) ? 3 : 20;
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    parse(text);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, secs);
  }
  return static_cast<double>(text.size()) / 1e6 / best;
}

void row(const std::string& what, const std::string& text) {
  double strict = rate(text, [](const std::string& t) {
    if (!murrelix::support::parse_strict(t)) std::abort();
  });
  double plain = rate(text, [](const std::string& t) {
    if (Json::parse(t).is_null()) std::abort();
  });
  fmt::print("{:<22} {:>9.2f} MB {:>12.1f} {:>12.1f} {:>8.2f}\n", what, text.size() / 1e6, strict, plain,
             strict / plain);
  std::fflush(stdout);
}

}  // namespace

int main() {
  fmt::print("{:<22} {:>12} {:>12} {:>12} {:>8}\n", "text", "size", "strict MB/s", "plain MB/s", "ratio");
  for (std::size_t mb : {1, 2, 4, 8, 16}) row(fmt::format("model list {} MB", mb), model_list(mb << 20));
  row("history, 100 entries", history_text());
  return 0;
}
