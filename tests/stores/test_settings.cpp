/*
 * Tests the settings store from its outer functions down to its reader. A save of default
 * `AppSettings` must give an exact pretty-printed file under the fixture's config folder, and that
 * file must load back equal. The compact writer must put every field in the same key order. The
 * text reader takes either an object or a positional array, and refuses wrong types, non-integer
 * numbers, out-of-range integers, duplicate keys, trailing text and input that is not valid UTF-8.
 * Where the test checks records, a `SettingsLog` is alive around the calls.
 */
#include "store_env.hpp"
#include "stores/settings.hpp"
#include "support/log.hpp"

using namespace murrelix;
using settings::AppSettings;
namespace fs = std::filesystem;

namespace {

// Collects the records of the settings target while alive.
struct SettingsLog : TargetLog {
  SettingsLog() : TargetLog(support::target::settings) {}
};

// The exact bytes a save of default settings must produce. It has two-space indentation, keys in
// field order, `": "` between key and value, and no trailing newline. Its twelve fields plus the
// two brace lines make the fourteen lines the test name counts.
const char* const default_file =
    "{\n"
    "  \"model\": \"base\",\n"
    "  \"language\": \"de\",\n"
    "  \"hotkey\": \"ctrl+space\",\n"
    "  \"ui_language\": \"de\",\n"
    "  \"theme\": \"system\",\n"
    "  \"max_duration_secs\": 300,\n"
    "  \"auto_paste\": true,\n"
    "  \"ollama_enabled\": false,\n"
    "  \"ollama_model\": \"llama3.2\",\n"
    "  \"tone_filter\": false,\n"
    "  \"audio_device\": \"\",\n"
    "  \"overlay_monitor\": -1\n"
    "}";

}  // namespace

using Settings = StoreTest;

TEST_F(Settings, DefaultFileIsExactlyFourteenLinesAndReadsBack) {
  SettingsLog log;
  ASSERT_TRUE(settings::save_to_disk(AppSettings{}));
  auto path = config / "murrelix" / "settings.json";
  EXPECT_EQ(read(path), default_file);
  auto loaded = settings::load_from_disk();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, AppSettings{});
  // Saving logs before loading, so the save record comes first and the load record second. Both
  // records carry the full file path.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Einstellungen gespeichert in " + path.string(),
                                                   "Einstellungen geladen von " + path.string()}));
  // Only the settings file is left in the folder, so the save leaves no temporary or other file
  // beside it.
  EXPECT_EQ(names_in(config / "murrelix"), std::vector<std::string>{"settings.json"});
}

TEST_F(Settings, CompactForm) {
  AppSettings s;
  s.overlay_monitor = 2;
  s.audio_device = "hw:1";
  // The compact form has no spaces or newlines and uses the same key order as the pretty file.
  // Only the two changed fields differ from the defaults.
  EXPECT_EQ(settings::to_compact_json(s),
            R"({"model":"base","language":"de","hotkey":"ctrl+space","ui_language":"de","theme":"system",)"
            R"("max_duration_secs":300,"auto_paste":true,"ollama_enabled":false,"ollama_model":"llama3.2",)"
            R"("tone_filter":false,"audio_device":"hw:1","overlay_monitor":2})");
}

TEST_F(Settings, ReaderRules) {
  AppSettings small;
  small.model = "small";
  AppSettings two;
  two.model = "tiny";
  two.language = "en";
  // Fills all twelve fields by position, with `overlay_monitor` at the lowest 32-bit signed value.
  AppSettings full{"medium", "auto", "alt+r", "en", "dark", 0, false, true, "qwen", true, "pulse", -2147483648};
  AppSettings limits;
  limits.max_duration_secs = 4294967295u;
  limits.overlay_monitor = 2147483647;
  // An empty `expected` means the reader must fail on that text.
  struct Case { const char* text; std::optional<AppSettings> expected; };
  // An array fills fields by position, so a shorter array leaves the remaining fields at their
  // defaults, and one element too many fails. Unknown keys are skipped however deeply they nest.
  // Key matching is case-sensitive, so `"Model"` is ignored. Whitespace around the value is
  // allowed but other trailing text is not. Integers must be written as plain integers, so `300.0`
  // and `3e2` are refused even though both equal 300.
  const Case cases[] = {
      {"{}", AppSettings{}},
      {"[]", AppSettings{}},
      {R"({"model":"small"})", small},
      {R"({"zz":{"deep":[1,{"x":null}]},"model":"small","other":null})", small},
      {R"(["tiny","en"])", two},
      {R"(["medium","auto","alt+r","en","dark",0,false,true,"qwen",true,"pulse",-2147483648])", full},
      {R"(["medium","auto","alt+r","en","dark",0,false,true,"qwen",true,"pulse",-2147483648,1])", std::nullopt},
      {R"({"max_duration_secs":4294967295,"overlay_monitor":2147483647})", limits},
      {R"({"max_duration_secs":300.0})", std::nullopt},
      {R"({"max_duration_secs":3e2})", std::nullopt},
      {R"({"max_duration_secs":-1})", std::nullopt},
      {R"({"max_duration_secs":4294967296})", std::nullopt},
      {R"({"overlay_monitor":2147483648})", std::nullopt},
      {R"({"auto_paste":"true"})", std::nullopt},
      {R"({"theme":null})", std::nullopt},
      {R"({"model":"a","model":"b"})", std::nullopt},
      {R"({"Model":"small"})", AppSettings{}},
      {"{\"model\":\"small\"} \t\r\n\n", small},
      {"\n {\"model\":\"small\"}", small},
      {R"({"model":"small"}x)", std::nullopt},
      {R"({"model":"small"}{})", std::nullopt},
      {R"("base")", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = settings::from_json_text(c.text);
    if (c.expected) {
      // Each message includes the case text, so a failing row can be identified inside the loop.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // The parsed forms take the same rules.
  EXPECT_EQ(settings::from_json(support::Json::parse(R"({"model":"small"})")).value(), small);
  EXPECT_EQ(settings::from_json(support::Json::parse(R"(["tiny","en"])")).value(), two);
  // A bare number is neither an object nor an array, so it is not a record.
  EXPECT_FALSE(settings::from_json(support::Json::parse("42")));
}

TEST_F(Settings, NotUtf8IsAnError) {
  // The byte `\xff` is not valid UTF-8, so loading fails instead of falling back to the defaults.
  write(config / "murrelix" / "settings.json", "{\"model\":\"\xff\"}");
  EXPECT_FALSE(settings::load_from_disk());
}
