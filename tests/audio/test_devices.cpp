// The input device list: pactl's outputs as the sound server gives them, and the ALSA fallback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "audio/audio.hpp"
#include "audio/device_list.hpp"
#include "common/bounded.hpp"
#include "common/peak_memory.hpp"
#include "common/short_tool_limit.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using murrelix::audio::AudioDevice;
using namespace murrelix::audio;

namespace {

// A fake `pactl` first on PATH; each of its three runs prints a file when it exists and exits
// with the code in "<file>.status" (0 without one), else fails as without a sound server; with
// a file "hang" it hangs instead, after writing its pid and its child's to "pids"; with a file
// "endless" it prints that file's line without end.
class FakePactl : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("murrelix-pactl-" + std::to_string(::getpid()));
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "pactl") << "#!/bin/sh\n"
                                         << "d=" << dir << "\n"
                                         << "if [ -f \"$d/hang\" ]; then sleep 100000 & echo $$ $! >> \"$d/pids\"; sleep 100000; fi\n"
                                         << "if [ -f \"$d/endless\" ]; then exec yes \"$(cat \"$d/endless\")\"; fi\n"
                                         << "case \"$*\" in\n"
                                         << "  get-default-source) f=$d/default ;;\n"
                                         << "  'list sources short') f=$d/short ;;\n"
                                         << "  'list sources') f=$d/long ;;\n"
                                         << "  *) exit 1 ;;\n"
                                         << "esac\n"
                                         << "if [ -f \"$f\" ]; then cat \"$f\"; exit $(cat \"$f.status\" 2>/dev/null || echo 0); fi\n"
                                         << "echo 'Connection failure: Connection refused' >&2\n"
                                         << "exit 1\n";
    fs::permissions(dir / "bin" / "pactl", fs::perms::owner_all);
    setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
};

const char* long_listing =
    "Source #0\n"
    "\tState: RUNNING\n"
    "\tName: alsa_output.pci.analog-stereo.monitor\n"
    "\tDescription: Monitor of Built-in Audio\n"
    "\tProperties:\n"
    "\t\tdevice.description = \"Monitor of Built-in Audio\"\n"
    "Source #1\n"
    "\tName: alsa_input.usb-mic\n"
    "\tProperties:\n"
    "\t\tdevice.class = \"sound\"\n"
    "Source #2\n"
    "\tName: alsa_input.pci.analog-stereo\n"
    "\tProperties:\n"
    "\t\tdevice.description = \"Eingebautes Mikrofon\"\n"
    "Source #3\n"
    "\tName: empty_description\n"
    "\t\tdevice.description = \"\"\n"
    "Source #4\n"
    "\tName: unquoted_first\n"
    "\t\tdevice.description.note = none\n"
    "\t\tdevice.description = \"Headset \\\"Pro\n"
    "Source #5\n"
    "\tName: broken_bytes\r\n"
    "\t\tdevice.description = \"Mikro \xff\xfe\"\r\n";

}  // namespace

TEST_F(FakePactl, SourcesWithDescriptionsDefaultAndSkippedLines) {
  write("default", "alsa_input.pci.analog-stereo\n");
  write("short",
        "0\talsa_output.pci.analog-stereo.monitor\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tRUNNING\n"
        "1\talsa_input.usb-mic\tmodule-alsa-card.c\ts16le 1ch 48000Hz\tSUSPENDED\n"
        "a line without any tab\n"
        "2\talsa_input.pci.analog-stereo\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tIDLE\r\n"
        "3\tempty_description\n"
        "4\tunquoted_first\n"
        "5\tbroken_bytes\n");
  write("long", long_listing);
  const std::vector<AudioDevice> want = {
      {"alsa_input.usb-mic", "alsa_input.usb-mic", false},
      {"alsa_input.pci.analog-stereo", "Eingebautes Mikrofon", true},
      {"empty_description", "empty_description", false},
      {"unquoted_first", "Headset \"Pro", false},
      {"broken_bytes", "Mikro \xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  EXPECT_EQ(list_input_devices(), want);
}

TEST_F(FakePactl, WithoutDefaultOrDescriptionsSourceNamesServe) {
  write("short", "7\tmic_a\n8\tmic_b\tx\n");
  EXPECT_EQ(list_input_devices(), (std::vector<AudioDevice>{{"mic_a", "mic_a", false}, {"mic_b", "mic_b", false}}));
}

TEST_F(FakePactl, NothingUsableFallsBackToAlsa) {
  const auto fallback = list_input_devices_fallback();
  // No sound server: the runs print nothing.
  EXPECT_EQ(list_input_devices(), fallback);
  // Only monitor sources.
  write("default", "x.monitor");
  write("short", "0\tx.monitor\tm\n1\tsink.monitor.left\tm\n");
  EXPECT_EQ(list_input_devices(), fallback);
}

// A run that exits non-zero says nothing, whatever bytes it printed.
TEST_F(FakePactl, FailedRunsCountAsNoAnswer) {
  write("default", "mic_a\n");
  write("short", "\xff\t\xff\n7\tmic_a\n");
  write("long", "Source #7\n\tName: mic_a\n\t\tdevice.description = \"Mikro A\"\n");
  write("short.status", "1");
  EXPECT_EQ(list_input_devices(), list_input_devices_fallback());
  fs::remove(dir / "short.status");
  write("short", "7\tmic_a\n");
  write("default.status", "1");
  write("long.status", "2");
  EXPECT_EQ(list_input_devices(), (std::vector<AudioDevice>{{"mic_a", "mic_a", false}}));
}

// Hung runs are ended after the time limit and count as failed ones: the fallback list.
TEST_F(FakePactl, HungPactlGivesTheFallbackList) {
  write("short", "7\tmic_a\n");
  write("hang", "");
  murrelix::test::ShortToolLimit short_limit;
  auto devices = murrelix::test::answer_within(2 * murrelix::test::kShortToolLimit + std::chrono::seconds(10),
                                               [] { return list_input_devices(); });
  std::vector<long> pids;
  {
    std::ifstream in(dir / "pids");
    for (long pid; in >> pid;) pids.push_back(pid);
  }
  EXPECT_EQ(pids.size(), 4u);  // the default and the short listing, each with its child
  for (long pid : pids) {
    EXPECT_TRUE(murrelix::test::process_ends_within(pid, std::chrono::seconds(5))) << pid << " still runs";
    if (murrelix::test::process_runs(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_TRUE(devices) << "no answer";
  fs::remove(dir / "hang");
  EXPECT_EQ(*devices, list_input_devices_fallback());
}

// Runs that print without end are ended at the output limit, hold no more than it, and count as
// failed ones: the fallback list.
TEST_F(FakePactl, RunawayPactlGivesTheFallbackList) {
  write("endless", "7\tmic_a");
  murrelix::test::PeakMemory memory;
  auto devices = murrelix::test::answer_within(3 * murrelix::support::kProcessTimeLimit + std::chrono::seconds(10),
                                               [] { return list_input_devices(); });
  ASSERT_TRUE(devices) << "no answer";
  EXPECT_LT(memory.rise(), 32 * murrelix::test::kMiB);
  fs::remove(dir / "endless");
  EXPECT_EQ(*devices, list_input_devices_fallback());
}

TEST_F(FakePactl, MissingPactlFallsBackToAlsa) {
  setenv("PATH", (dir / "empty").string().c_str(), 1);
  auto devices = list_input_devices();
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(devices, list_input_devices_fallback());
  for (const auto& d : devices) EXPECT_EQ(d.id, d.name);
}

TEST(DescriptionLookup, BlockBoundaries) {
  using device_list::find_description;
  const std::string text =
      "Source #0\n  Name: a\n  device.description = \"A\"\n"
      "Source #1\n  Name: b\n"
      "Source #2\n  Name: c\n  device.description = \"C\"\n";
  EXPECT_EQ(find_description(text, "a"), "A");
  EXPECT_EQ(find_description(text, "b"), std::nullopt);  // the later block's description is not b's
  EXPECT_EQ(find_description(text, "c"), "C");
  EXPECT_EQ(find_description(text, "missing"), std::nullopt);
}

TEST(DescriptionLookup, QuotedValuesAreUnescaped) {
  using device_list::find_description;
  struct Case { const char* printed; const char* description; };
  for (auto c : {Case{R"("Tisch \"Pro\"")", R"(Tisch "Pro")"}, Case{R"("a\\b \\")", R"(a\b \)"},
                 Case{R"("Ende \)", R"(Ende \)"}, Case{R"("\"" rest")", R"(")"}}) {
    std::string listing = std::string("Source #0\n\tName: s\n\t\tdevice.description = ") + c.printed + "\n";
    EXPECT_EQ(find_description(listing, "s"), c.description) << c.printed;
  }
  EXPECT_EQ(find_description("Name:   padded  \ndevice.description = \"P\"", "padded"), "P");
}

TEST(Fallback, FromWhatTheCaptureLayerReports) {
  using device_list::fallback_from;
  using Names = std::vector<std::optional<std::string>>;
  EXPECT_EQ(fallback_from(Names{"null", std::nullopt, "default", "pulse"}, "default"),
            (std::vector<AudioDevice>{{"null", "null", false}, {"default", "default", true}, {"pulse", "pulse", false}}));
  EXPECT_EQ(fallback_from(Names{}, "default"), (std::vector<AudioDevice>{{"default", "default", true}}));
  EXPECT_EQ(fallback_from(std::nullopt, "hw:0"), (std::vector<AudioDevice>{{"hw:0", "hw:0", true}}));
  EXPECT_EQ(fallback_from(Names{"null"}, std::nullopt), (std::vector<AudioDevice>{{"null", "null", false}}));
  EXPECT_TRUE(fallback_from(std::nullopt, std::nullopt).empty());
}

TEST(Fallback, RealAlsaListsNamesOnly) {
  auto devices = list_input_devices_fallback();
  int defaults = 0;
  for (const auto& d : devices) {
    EXPECT_EQ(d.id, d.name);
    defaults += d.is_default;
  }
  EXPECT_LE(defaults, 1);
}

// Runs inside a child with its own ALSA configuration and no `pactl` (started by the test below).
TEST(FallbackChild, ListsWithoutTouchingJack) {
  if (!std::getenv("MURRELIX_AUDIO_CHILD")) GTEST_SKIP() << "runs as a child of Fallback";
  EXPECT_EQ(list_input_devices(), (std::vector<AudioDevice>{{"null", "null", false}}));
}

// Opening a JACK PCM prints the JACK client's complaints on stderr (and may start a JACK server);
// the listing leaves it alone.
TEST(Fallback, WithoutPactlJackIsNotOpened) {
  fs::path dir = fs::temp_directory_path() / ("murrelix-alsa-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "alsa.conf") << "pcm.null { type null hint { show on description \"Nothing\" } }\n"
                                      "pcm.jack { type jack playback_ports { 0 system:playback_1 }\n"
                                      "  capture_ports { 0 system:capture_1 } hint { show on description \"JACK\" } }\n";
  auto run = murrelix::support::run_process(
      {"env", "MURRELIX_AUDIO_CHILD=1", "PATH=" + (dir / "bin").string(), "ALSA_CONFIG_PATH=" + (dir / "alsa.conf").string(),
       "PULSE_SERVER=unix:/nonexistent/murrelix", fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=FallbackChild.*"}, std::chrono::minutes(2));
  fs::remove_all(dir);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success()) << run->out << run->err;
  EXPECT_NE(run->out.find("[       OK ] FallbackChild.ListsWithoutTouchingJack"), std::string::npos) << run->out;
  EXPECT_EQ(run->err, "");
}

TEST(DeviceJson, KeyOrderAndCompactArray) {
  using murrelix::support::to_compact;
  std::vector<AudioDevice> devices = {{"mic", "Mikrofon \"A\"", true}, {"b", "b", false}};
  EXPECT_EQ(to_compact(to_json(devices)),
            R"([{"id":"mic","name":"Mikrofon \"A\"","is_default":true},{"id":"b","name":"b","is_default":false}])");
  EXPECT_EQ(to_compact(to_json(std::vector<AudioDevice>{})), "[]");
}

TEST(Utf8, InvalidBytesReplaced) {
  using device_list::to_utf8_lossy;
  EXPECT_EQ(to_utf8_lossy("Gr\xc3\xbc\xc3\x9f"), "Gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(to_utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8_lossy("\xe2\x82" "x"), "\xEF\xBF\xBD" "x");  // cut sequence: one replacement
  EXPECT_EQ(to_utf8_lossy("\xc3"), "\xEF\xBF\xBD");
}
