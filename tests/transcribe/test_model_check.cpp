// Damaged model files, generated from the test model, never reach whisper.cpp: each gives the
// loading error with its reason. The suite runs with its address space limited, so a loader
// that believes a huge count fails here instead of taking the machine's memory.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "temp_home.hpp"
#include "transcribe/transcribe.hpp"

namespace murrelix::transcribe {
namespace {

using namespace std::chrono_literals;

// The expected reason (a prefix where it holds sizes of the generated model).
const std::map<std::string, std::string> expected_reasons = {
    {"tensor-dims-50", "Tensor 1 hat 50 Dimensionen, erlaubt sind 1 bis 4"},
    {"tensor-type-minus-5", "Tensor 1 hat den Typ -5"},
    {"mel-filters-65536x16384", "Mel-Filterbank 65536 × 16384 statt 80 × 201"},
    {"vocabulary-count-2^31-1", "Vokabular mit 2147483647 Einträgen bei n_vocab 51865"},
    {"header-dimensions-beyond-file", "die Tensordaten brauchen laut Kopf "},
    {"empty", "die Datei endet vor der Kennung"},
    {"cut-in-header", "die Datei endet im Modellkopf"},
    {"cut-after-header", "die Datei endet vor der Mel-Filterbank"},
    {"cut-in-filters", "die Datei endet in der Mel-Filterbank"},
    {"cut-in-vocabulary", "die Datei endet im Vokabular (Eintrag "},
    {"cut-after-vocabulary", "die Tensordaten brauchen laut Kopf "},
    {"cut-in-tensor-record", "die Datei endet im Kopf von Tensor 50"},
    {"missing-last-byte", "die Datei endet in den Daten von Tensor 50"},
    {"trailing-bytes", "die Datei endet im Kopf von Tensor 51"},
    {"not-a-model", "keine ggml-Modelldatei (falsche Kennung)"},
    {"n_vocab-60000", "n_vocab ist 60000, erlaubt sind 51864 bis 51866"},
    {"n_audio_state-0", "n_audio_state ist 0, erlaubt sind 1 bis 4096"},
    {"n_text_state-differs", "n_text_state ist 64 statt 32"},
    {"n_mels-100", "n_mels ist 100 statt 80 oder 128"},
    {"ftype-99", "unbekannter Gewichtstyp 99"},
    {"ftype-4", "unbekannter Gewichtstyp 4"},
    {"mel-filters-80x200", "Mel-Filterbank 80 × 200 statt 80 × 201"},
    {"vocabulary-above-n_vocab", "Vokabular mit 51866 Einträgen bei n_vocab 51865"},
    {"token-beyond-end", "die Datei endet im Vokabular (Eintrag 0)"},
    {"tensor-dims-0", "Tensor 1 hat 0 Dimensionen, erlaubt sind 1 bis 4"},
    {"tensor-extent-0", "Tensor 1 hat die Ausdehnung 0"},
    {"tensor-extent-negative", "Tensor 1 hat die Ausdehnung -32"},
    {"tensor-name-length-huge", "die Datei endet im Namen von Tensor 1"},
    {"tensor-type-q8_0", "Tensor 1 hat den Typ 8"},
    {"tensor-data-beyond-end", "die Datei endet in den Daten von Tensor 50"},
    {"tensor-renamed", "Tensor 50 hat den unbekannten Namen 'decoder.ln.biaz'"},
    {"tensor-missing", "der Tensor 'decoder.ln.bias' fehlt"},
    {"tensor-doubled", "Tensor 51 wiederholt den Namen 'decoder.ln.bias'"},
    {"tensor-shape-transposed", "Tensor 1 ('encoder.positional_embedding') hat die Form 1500 × 32 statt 32 × 1500"},
    {"tensor-f16-for-f32", "Tensor 50 ('decoder.ln.bias') hat den Typ 1 statt 0"},
};

std::vector<float> tone(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.2 * std::sin(i / 8.0));
  return s;
}

std::uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class MalformedModels : public test::TempHome {
 protected:
  static void SetUpTestSuite() {
    // Room for a real recognition with the test model, far below what the damaged headers claim.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = address_space_bytes() + (3ull << 30);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);

    std::string dir = (std::filesystem::temp_directory_path() / "murrelix-malformed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    cases_dir = dir;
    auto made = support::run_process({"python3", MURRELIX_SOURCE_DIR "/tests/fixtures/make_malformed_models.py",
                                      MURRELIX_TEST_MODEL, cases_dir.string()}, std::chrono::minutes(2));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    ASSERT_TRUE(made->success()) << made->err;
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(cases_dir, ec);
  }

  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(models_dir());
  }

  // Installs a file as the model of that name.
  void install(const std::string& name, const std::filesystem::path& file) {
    std::filesystem::create_symlink(file, models_dir() / ("ggml-" + name + ".bin"));
  }

  static inline std::filesystem::path cases_dir;
};

TEST_F(MalformedModels, EachGivesTheLoadingErrorWithItsReason) {
  std::set<std::string> generated;
  for (const auto& entry : std::filesystem::directory_iterator(cases_dir)) generated.insert(entry.path().stem());
  std::set<std::string> listed;
  for (const auto& [name, reason] : expected_reasons) listed.insert(name);
  ASSERT_EQ(generated, listed);

  const auto samples = tone(1.0);
  for (const auto& [name, reason] : expected_reasons) {
    SCOPED_TRACE(name);
    install(name, cases_dir / (name + ".bin"));
    auto started = std::chrono::steady_clock::now();
    auto r = transcribe(samples, name, "de");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_TRUE(r.error().starts_with("Fehler beim Laden des Modells: " + reason)) << r.error();
    // Milliseconds for a check of record heads; generous for a busy machine.
    EXPECT_LT(took, 10s);

    auto checked = check_model_file(cases_dir / (name + ".bin"));
    ASSERT_FALSE(checked.has_value());
    EXPECT_FALSE(checked.error().unreadable);
    EXPECT_EQ("Fehler beim Laden des Modells: " + checked.error().reason, r.error());
  }
}

TEST_F(MalformedModels, TheUntouchedModelStillRecognisesUnderTheLimit) {
  ASSERT_TRUE(check_model_file(MURRELIX_TEST_MODEL).has_value());
  install("base", MURRELIX_TEST_MODEL);
  auto r = transcribe(tone(2.0), "base", "de");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "Prüftext");
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A file of the real tiny dimensions whose last weight has a name the loader does not know: the
// loader would have read all other weights before it refused it.
TEST_F(MalformedModels, RepeatedAttemptsWithARefusedFileKeepMemoryFlat) {
  const auto dir = cases_dir / "tiny";
  std::filesystem::create_directories(dir);
  auto made = support::run_process({"python3", MURRELIX_SOURCE_DIR "/tests/fixtures/make_test_model.py", "--state",
                                    "384", "--heads", "6", "--layers", "4", "--sparse", (dir / "tiny.bin").string()},
                                   std::chrono::minutes(2));
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().message);
  auto renamed = support::run_process({"python3", MURRELIX_SOURCE_DIR "/tests/fixtures/make_malformed_models.py",
                                       (dir / "tiny.bin").string(), dir.string(), "tensor-renamed"},
                                      std::chrono::minutes(2));
  ASSERT_TRUE(renamed && renamed->success()) << (renamed ? renamed->err : renamed.error().message);
  std::filesystem::remove(dir / "tiny.bin");
  install("tiny", dir / "tensor-renamed.bin");

  const auto samples = tone(1.0);
  auto attempt = [&] {
    auto r = transcribe(samples, "tiny", "de");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Fehler beim Laden des Modells: ")) << r.error();
  };
  attempt();
  const std::uint64_t before = resident_bytes();
  for (int i = 0; i < 5; ++i) attempt();
  const std::uint64_t after = resident_bytes();
  // The weights of this layout are about 75 MB; a leak would add them with every attempt.
  EXPECT_LT(after, before + (16ull << 20)) << "before " << before << ", after " << after;
}

TEST_F(MalformedModels, WhatCannotBeReadIsNoMalformedModel) {
  auto gone = check_model_file(models_dir() / "ggml-gone.bin");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().unreadable);
  EXPECT_EQ(gone.error().reason, support::os_error_text(ENOENT));

  auto folder = check_model_file(models_dir());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().reason, "keine reguläre Datei");
}

}  // namespace
}  // namespace murrelix::transcribe
