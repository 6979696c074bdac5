// Recognition with the generated test model: parameters, results, error texts, threads.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "stores/dictionary.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "temp_home.hpp"
#include "support/text.hpp"
#include "transcribe/recognition_params.hpp"
#include "transcribe/text.hpp"
#include "transcribe/transcribe.hpp"

namespace murrelix::transcribe {
namespace {

using namespace std::chrono_literals;

std::vector<float> tone(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * 300.0 * i / 16000.0) * (1.0 + std::sin(i / 800.0)));
  return s;
}

TEST(RecognitionParameters, ThreadRule) {
  struct Case {
    unsigned parallelism;
    int threads;
  };
  for (auto [p, t] : {Case{8, 4}, {9, 4}, {10, 5}, {16, 8}, {2, 4}, {11, 5}, {64, 32}, {1, 4}, {0, 4}})
    EXPECT_EQ(recognition_threads(p), t) << p;
}

TEST(RecognitionParameters, SingleSegmentBelowThirtySeconds) {
  EXPECT_TRUE(use_single_segment(479'999));
  EXPECT_FALSE(use_single_segment(480'000));
  EXPECT_TRUE(use_single_segment(1));
}

TEST(RecognitionParameters, ContextAndDecodingParameters) {
  struct Case {
    std::size_t samples;
    std::string language, prompt;
    unsigned parallelism;
    bool single_segment;
    int threads;
  };
  const whisper_full_params beam = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  for (const auto& c : {Case{479'999, "de", "Hallo, dies ist eine Sprachaufnahme auf Deutsch.", 8, true, 4},
                        Case{480'000, "auto", "", 16, false, 8},
                        Case{1, "en", "The following terms may appear: K8s.", 0, true, 4},
                        Case{31 * 16'000, "fr", "x", 10, false, 5}}) {
    SCOPED_TRACE(c.samples);
    const RecognitionParams p = recognition_params(c.samples, c.language, c.prompt, c.parallelism);

    const whisper_context_params& ctx = p.context;
    EXPECT_FALSE(ctx.use_gpu);
    EXPECT_FALSE(ctx.flash_attn);
    EXPECT_EQ(ctx.gpu_device, 0);
    EXPECT_FALSE(ctx.dtw_token_timestamps);
    EXPECT_EQ(ctx.dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(ctx.dtw_n_top, -1);
    EXPECT_EQ(ctx.dtw_aheads.n_heads, 0u);
    EXPECT_EQ(ctx.dtw_aheads.heads, nullptr);
    EXPECT_EQ(ctx.dtw_mem_size, 134217728u);

    const whisper_full_params& f = p.full;
    EXPECT_EQ(f.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(f.beam_search.beam_size, 5);
    EXPECT_EQ(f.beam_search.patience, 1.0f);
    ASSERT_NE(f.language, nullptr);
    EXPECT_EQ(f.language, c.language.c_str());  // the caller's text, also "auto"
    EXPECT_EQ(f.initial_prompt, c.prompt.c_str());  // set even when empty
    EXPECT_FALSE(f.print_special);
    EXPECT_FALSE(f.print_progress);
    EXPECT_FALSE(f.print_realtime);
    EXPECT_FALSE(f.print_timestamps);
    EXPECT_TRUE(f.suppress_blank);
    EXPECT_EQ(f.single_segment, c.single_segment);
    EXPECT_EQ(f.n_threads, c.threads);

    // Everything else keeps the beam-search defaults.
    EXPECT_EQ(f.no_context, beam.no_context);
    EXPECT_TRUE(f.no_context);
    EXPECT_FALSE(f.translate);
    EXPECT_FALSE(f.no_timestamps);
    EXPECT_FALSE(f.token_timestamps);
    EXPECT_FALSE(f.detect_language);
    EXPECT_FALSE(f.suppress_nst);
    EXPECT_FALSE(f.vad);
    EXPECT_EQ(f.temperature, 0.0f);
    EXPECT_EQ(f.temperature_inc, beam.temperature_inc);
    EXPECT_EQ(f.entropy_thold, beam.entropy_thold);
    EXPECT_EQ(f.logprob_thold, -1.0f);
    EXPECT_EQ(f.no_speech_thold, beam.no_speech_thold);
    EXPECT_EQ(f.max_initial_ts, 1.0f);
    EXPECT_EQ(f.length_penalty, -1.0f);
    EXPECT_EQ(f.n_max_text_ctx, 16384);
    EXPECT_EQ(f.offset_ms, 0);
    EXPECT_EQ(f.duration_ms, 0);
    EXPECT_EQ(f.greedy.best_of, beam.greedy.best_of);
    EXPECT_EQ(f.prompt_tokens, nullptr);
    EXPECT_EQ(f.grammar_rules, nullptr);
    EXPECT_EQ(f.new_segment_callback, nullptr);
    EXPECT_EQ(f.progress_callback, nullptr);
    EXPECT_EQ(f.encoder_begin_callback, nullptr);
    EXPECT_EQ(f.abort_callback, nullptr);
    EXPECT_EQ(f.logits_filter_callback, nullptr);
  }
}

TEST(RecognitionText, JoinedSegmentsAreTrimmedAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  for (const auto& [in, out] : {Case{" Hallo Welt. Zweiter Satz.  \n", "Hallo Welt. Zweiter Satz."},
                                {" \t\n ", ""},
                                {"", ""},
                                {"\u3000\u00a0Text\u2028\u0085", "Text"},
                                {"a \u200b", "a \u200b"}})  // zero-width space is not white space
    EXPECT_EQ(support::trim_white_space(in), out) << in;
}

TEST(RecognitionText, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  for (const auto& [in, out] : {Case{"gr\xc3\xbc\xc3", "grü\uFFFD"},
                                {"\xff" "a", "\uFFFD" "a"},
                                {"\xe2\x82" "x", "\uFFFD" "x"},
                                {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
                                {"ok \xf0\x9f\x98\x80", "ok \xf0\x9f\x98\x80"}})
    EXPECT_EQ(support::lossy_utf8(in), out);
}

class Recognition : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(models_dir());
    std::filesystem::copy_file(MURRELIX_TEST_MODEL, models_dir() / "ggml-base.bin");
  }
  std::string model_file() const { return (models_dir() / "ggml-base.bin").string(); }
};

TEST_F(Recognition, ReturnsTrimmedTextAndLogsBothRecords) {
  std::expected<std::string, std::string> text;
  std::vector<std::string> records;
  {
    test::LogCapture logs;
    text = transcribe(tone(2.0), "base", "de");
    records = logs.messages();
  }
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_FALSE(text->empty());
  EXPECT_EQ(support::trim_white_space(*text), *text);
  std::string preview(support::preview_bytes(*text, 50));
  EXPECT_EQ(records, (std::vector<std::string>{"Transkribiere 2.0s Audio mit Modell 'base'...",
                                                "Transkription abgeschlossen: '" + preview + "...'"}));
}

TEST_F(Recognition, EmptyDictionaryStillSetsTheGreetingPrompt) {
  auto samples = tone(2.0);
  auto via_dictionary = transcribe(samples, "base", "de");
  auto greeting = transcribe_blocking(model_file(), samples, "de", "Hallo, dies ist eine Sprachaufnahme auf Deutsch.");
  auto empty_prompt = transcribe_blocking(model_file(), samples, "de", "");
  ASSERT_TRUE(via_dictionary.has_value()) << via_dictionary.error();
  ASSERT_TRUE(greeting.has_value()) << greeting.error();
  ASSERT_TRUE(empty_prompt.has_value()) << empty_prompt.error();
  EXPECT_EQ(*via_dictionary, *greeting);

  // Terms reach the recogniser through the dictionary file.
  ASSERT_TRUE(dictionary::save(dictionary::Dictionary{{"Kubernetes", "Grafana"}}).has_value());
  auto with_terms = transcribe(samples, "base", "en");
  auto expected = transcribe_blocking(
      model_file(), samples, "en", "The following terms may appear: Kubernetes, Grafana. This is a voice recording in English.");
  ASSERT_TRUE(with_terms.has_value()) << with_terms.error();
  EXPECT_EQ(*with_terms, *expected);
}

// Of a whisper.cpp prompt: the longest run of one character class of its split pattern, in
// characters.
std::size_t longest_run(std::string_view text) {
  auto cls = [](unsigned char c) {
    if (std::isalpha(c)) return 0;
    if (std::isdigit(c)) return 1;
    if (std::isspace(c)) return 2;
    return 3;
  };
  std::size_t longest = 0, run = 0;
  int last = -1;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    run = cls(c) == last ? run + 1 : 1;
    last = cls(c);
    longest = std::max(longest, run);
  }
  return longest;
}

std::vector<std::string> short_terms(std::size_t n) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < n; ++i) terms.push_back("Begriff" + std::to_string(i));
  return terms;
}

TEST(WhisperPrompt, OrdinaryDictionariesAreHandedOverUnchanged) {
  const std::vector<std::vector<std::string>> dictionaries = {
      {},
      {"Kubernetes", "Grafana"},
      {"Müller-Lüdenscheidt", "\"Zitat\"", "C:\\Pfad", "Ärger", "", "東京", "Достопримечательность"},
      {"Rinderkennzeichnungsfleischetikettierungsüberwachungsaufgabenübertragungsgesetz",
       "Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichen", "https://example.org/a/b?c=1"},
      short_terms(300),
  };
  for (const auto& words : dictionaries) {
    for (const char* language : {"de", "en"}) {
      const std::string prompt = dictionary::Dictionary{words}.as_whisper_prompt(language);
      EXPECT_EQ(whisper_prompt(prompt), prompt);
    }
  }
}

TEST(WhisperPrompt, LongRunsAndLongTextsAreCutKeepingTheEnd) {
  std::string umlauts;
  for (int i = 0; i < 40000; ++i) umlauts += "ä";
  const std::vector<std::vector<std::string>> dictionaries = {
      {std::string(40000, 'x')},
      {"Anfang", std::string(300000, 'y'), "Ende"},
      {umlauts},
      {std::string(40000, '7')},
      {"a" + std::string(40000, ' ') + "b"},
      {std::string(40000, '-')},
      short_terms(10000),
  };
  const std::string closing = ". Dies ist eine Sprachaufnahme auf Deutsch.";
  for (const auto& words : dictionaries) {
    const std::string prompt = dictionary::Dictionary{words}.as_whisper_prompt("de");
    const std::string handed = whisper_prompt(prompt);
    SCOPED_TRACE(prompt.substr(0, 60));
    EXPECT_LE(handed.size(), prompt_max_bytes);
    EXPECT_LE(longest_run(handed), prompt_max_run);
    EXPECT_TRUE(handed.ends_with(closing)) << handed.substr(handed.size() > 200 ? handed.size() - 200 : 0);
    EXPECT_EQ(support::lossy_utf8(handed), handed);
  }
  // Cut in front of a word: the words kept tokenize as they do in the whole text.
  const std::string many = whisper_prompt(dictionary::Dictionary{short_terms(10000)}.as_whisper_prompt("de"));
  EXPECT_TRUE(many.starts_with(" Begriff")) << many.substr(0, 40);
  EXPECT_TRUE(many.ends_with("Begriff9999" + closing));
}

// A term pasted by mistake stays in the dictionary: every later dictation must still work.
TEST_F(Recognition, HugeDictionaryTermsStillGiveANormalDictation) {
  const auto samples = tone(2.0);
  auto timed = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto r = transcribe(samples, "base", "de");
    return std::pair{r, std::chrono::steady_clock::now() - t0};
  };
  auto [baseline, normal] = timed();
  ASSERT_TRUE(baseline.has_value()) << baseline.error();

  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"40,000 letters", {std::string(40000, 'x')}},
      {"300,000 letters", {std::string(300000, 'y')}},
      {"10,000 short terms", short_terms(10000)},
  };
  for (const auto& [what, words] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(dictionary::save(dictionary::Dictionary{words}).has_value());
    auto [r, took] = timed();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, *baseline);
    // Generous for a busy machine; a cubic tokenization takes minutes.
    EXPECT_LT(took, 3 * normal + 10s);
  }
}

TEST_F(Recognition, MissingModelFailsBeforeLoading) {
  for (std::string name : {"small", "../base", "", "models/../base"}) {
    auto r = transcribe(tone(0.5), name, "de");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Modell '" + name + "' nicht gefunden. Bitte zuerst herunterladen.");
  }
}

TEST_F(Recognition, FileThatIsNoModel) {
  // Damaged layouts are turned away with their reason (the full table: test_model_check).
  test::write_file(models_dir() / "ggml-tiny.bin", "this is not a model");
  auto r = transcribe(tone(1.0), "tiny", "de");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Fehler beim Laden des Modells: keine ggml-Modelldatei (falsche Kennung)");

  // A sound layout with a tensor name whisper.cpp does not know: refused before it loads.
  std::string renamed = test::read_file(MURRELIX_TEST_MODEL);
  auto at = renamed.find("encoder.ln_post.weight");
  ASSERT_NE(at, std::string::npos);
  renamed[at] = 'X';
  test::write_file(models_dir() / "ggml-tiny.bin", renamed);
  EXPECT_FALSE(check_model_file(models_dir() / "ggml-tiny.bin").has_value());
  auto refused = transcribe(tone(1.0), "tiny", "de");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Fehler beim Laden des Modells: Tensor 21 hat den unbekannten Namen 'Xncoder.ln_post.weight'");

  auto gone = transcribe_blocking((models_dir() / "ggml-gone.bin").string(), tone(1.0), "de", "");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Fehler beim Laden des Modells: Failed to create a new whisper context.");
}

TEST_F(Recognition, EmptySamplesAndNulCharacters) {
  auto empty = transcribe_blocking(model_file(), {}, "de", "x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Transkriptionsfehler: Input sample buffer was empty.");

  auto lang = transcribe(tone(1.0), "base", std::string("de\0x", 4));
  ASSERT_FALSE(lang.has_value());
  EXPECT_EQ(lang.error(), "Ungültige Spracheinstellung: Der Sprachcode enthält ein NUL-Zeichen.");

  ASSERT_TRUE(dictionary::save(dictionary::Dictionary{{std::string("a\0b", 3)}}).has_value());
  auto prompt = transcribe(tone(1.0), "base", "de");
  ASSERT_FALSE(prompt.has_value());
  EXPECT_EQ(prompt.error(), "Ungültiges Wörterbuch: Der Prompt enthält ein NUL-Zeichen.");
}

TEST_F(Recognition, AutoLanguageAndLongRecordingsDecode) {
  auto r = transcribe(tone(31.0), "base", "auto");  // beyond one window: one segment per window
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "Prüftext Prüftext");
}

TEST_F(Recognition, DataFolderWhoseNameIsNotUtf8) {
  const std::filesystem::path data = root / "daten-\xff\xfe";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::filesystem::create_directories(data / "murrelix" / "models");
  std::filesystem::copy_file(MURRELIX_TEST_MODEL, data / "murrelix" / "models" / "ggml-base.bin");
  auto r = transcribe(tone(2.0), "base", "de");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "Prüftext");
}

TEST_F(Recognition, OtherWorkGoesOnWhileItRuns) {
  std::promise<std::expected<std::string, std::string>> done;
  auto result = done.get_future();
  support::spawn([&] { done.set_value(transcribe(tone(25.0), "base", "de")); });

  // While the recognition runs, other tasks and this thread keep going.
  int rounds = 0;
  while (result.wait_for(0ms) != std::future_status::ready) {
    auto quick = std::make_shared<std::promise<int>>();
    auto answer = quick->get_future();
    ASSERT_TRUE(support::spawn([quick] { quick->set_value(42); }));
    ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 42);
    ++rounds;
    std::this_thread::sleep_for(10ms);
  }
  auto r = result.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_GE(rounds, 1);
}

}  // namespace
}  // namespace murrelix::transcribe
