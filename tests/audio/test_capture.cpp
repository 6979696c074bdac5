// Real capture from the session's virtual microphone, fed with synthetic speech.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/audio.hpp"
#include "common/bounded.hpp"
#include "common/short_tool_limit.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace murrelix;
using namespace std::chrono_literals;

extern char** environ;

namespace {

template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

fs::path temp_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("murrelix-capture-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Mean square per second of a 16-bit mono WAV file, and its length in seconds.
struct WavStats {
  double energy_per_second = 0;
  double seconds = 0;
};

WavStats wav_stats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::uint32_t rate = 0;
  std::size_t pos = 12;
  WavStats s;
  while (pos + 8 <= bytes.size()) {
    std::string id = bytes.substr(pos, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (id == "fmt ") std::memcpy(&rate, bytes.data() + pos + 12, 4);
    if (id == "data") {
      std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + pos + 8 + 2 * i, 2);
        sum += (v / 32768.0) * (v / 32768.0);
      }
      s.energy_per_second = sum / rate;
      s.seconds = static_cast<double>(n) / rate;
      break;
    }
    pos += 8 + size + (size & 1);
  }
  return s;
}

template <typename F>
bool wait_until(F done, std::chrono::seconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How many samples the running capture has collected.
std::size_t collected() {
  std::lock_guard cell(audio::SHARED_BUFFER.mutex);
  if (!audio::SHARED_BUFFER.value) return 0;
  std::lock_guard buffer(audio::SHARED_BUFFER.value->mutex);
  return audio::SHARED_BUFFER.value->samples.size();
}

double energy_per_second(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return sum / 16000.0;
}

pid_t spawn_quiet(std::vector<std::string> argv, const char* out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class Capture : public ::testing::Test {
 protected:
  static inline pid_t warm_reader = -1;
  static inline fs::path speech;

  // The virtual microphone sits on a sound-server sink that renders in blocks of up to two
  // seconds while no stream asks for less; one low-latency reader keeps it prompt, as a
  // real microphone is.
  static void SetUpTestSuite() {
    if (!std::getenv("MURRELIX_SESSION")) return;
    // It counts as running once its data flows.
    fs::path warm = temp_dir() / "warm.raw";
    warm_reader = spawn_quiet({"parec", "-d", "murrelix_mic", "--latency-msec=20", "--raw"}, warm.c_str());
    speech = temp_dir() / "speech.wav";
    auto made = support::run_process({"espeak-ng", "-v", "de", "-s", "190", "-w", speech.string(),
                                      "Guten Morgen, ein Test."}, std::chrono::minutes(2));
    ASSERT_TRUE(made && made->success());
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::file_size(warm, ec) > 0 && !ec;
    }, 60s)) << "the reader of the virtual microphone gets no data";
  }
  static void TearDownTestSuite() {
    if (warm_reader > 0) {
      ::kill(warm_reader, SIGTERM);
      ::waitpid(warm_reader, nullptr, 0);
      warm_reader = -1;
    }
    fs::remove_all(temp_dir());
  }
  void SetUp() override {
    if (!std::getenv("MURRELIX_SESSION")) GTEST_SKIP() << "needs the desktop session";
  }
};

}  // namespace

TEST_F(Capture, TwoSecondsOfSpeechAtSixteenKiloHertzMono) {
  const WavStats source = wav_stats(speech);
  ASSERT_GT(source.seconds, 0.5);
  ASSERT_LT(source.seconds, 1.6);

  audio::Capture capture;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(audio::start_recording(capture, "")) << "start";
  EXPECT_EQ(error_of(audio::start_recording(capture, "")), "Aufnahme läuft bereits");

  std::atomic<bool> speaking{false}, done{false};
  std::atomic<float> quiet_max{0}, speech_max{0};
  std::atomic<int> quiet_readings{0};
  std::thread watcher([&] {
    while (!done) {
      float level = audio::get_audio_level();
      auto& peak = speaking ? speech_max : quiet_max;
      if (!speaking) ++quiet_readings;
      peak = std::max(peak.load(), level);
      std::this_thread::sleep_for(10ms);
    }
  });
  // A fifth of a second of silence has come in, and the level was read meanwhile.
  EXPECT_TRUE(wait_until([&] { return collected() >= 3200 && quiet_readings >= 5; }, 60s));
  speaking = true;
  auto played = support::run_process({"paplay", "-d", "murrelix_speaker", speech.string()}, std::chrono::minutes(2));
  // paplay ends once the sound server has played everything; half a second of capture after
  // that holds the speech's tail, however late the capture runs behind.
  std::size_t at_end = collected();
  EXPECT_TRUE(wait_until([&] { return collected() >= at_end + 8000; }, 60s));
  done = true;
  watcher.join();
  const std::size_t before_stop = collected();
  auto samples = audio::stop_recording(capture);
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  ASSERT_TRUE(played && played->success());
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(audio::get_audio_level(), 0.0f);
  EXPECT_FALSE(capture.active());

  // The stop hands over all that came in; a starved reader may lose some to an overrun, so only
  // the clock's count is an upper bound.
  EXPECT_GE(samples->size(), before_stop);
  EXPECT_LT(static_cast<double>(samples->size()), 1.1 * 16000 * elapsed);
  double ratio = energy_per_second(*samples) / source.energy_per_second;
  EXPECT_GT(ratio, 0.75);
  EXPECT_LT(ratio, 1.33);
  EXPECT_GT(speech_max.load(), 0.3);
  EXPECT_GT(speech_max.load(), quiet_max.load());
}

TEST_F(Capture, TwoStartsAtOnceOpenOneStream) {
  audio::Capture capture;
  std::barrier sync(2);
  std::expected<void, std::string> results[2];
  std::thread a([&] { sync.arrive_and_wait(); results[0] = audio::start_recording(capture, ""); });
  std::thread b([&] { sync.arrive_and_wait(); results[1] = audio::start_recording(capture, ""); });
  a.join();
  b.join();
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  for (auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error(), "Aufnahme läuft bereits");
    }
  }
  EXPECT_TRUE(capture.active());
  EXPECT_TRUE(wait_until([] { return collected() > 0; }, 60s));
  auto samples = audio::stop_recording(capture);
  EXPECT_TRUE(samples) << error_of(samples);
  EXPECT_EQ(error_of(audio::stop_recording(capture)), "Keine Audio-Daten aufgenommen");
}

TEST_F(Capture, RealSoundServerListsTheVirtualMicrophone) {
  auto devices = audio::list_input_devices();
  int defaults = 0;
  bool found = false;
  for (const auto& d : devices) {
    EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
    defaults += d.is_default;
    if (d.id == "murrelix_mic") {
      found = true;
      EXPECT_EQ(d.name, "Murrelix-Mikrofon");
      EXPECT_TRUE(d.is_default);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(defaults, 1);
}

// The device setting reaches the sound server's default source first; a fake pactl records it.
TEST(DeviceChoice, PactlRunsOnlyForANamedDevice) {
  auto dir = temp_dir() / "fake";
  fs::create_directories(dir);
  auto log = dir / "calls";
  std::ofstream(dir / "pactl") << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << log << "\necho >> " << log << "\n";
  fs::permissions(dir / "pactl", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  struct Case {
    std::string setting;
    std::string call;  // empty: pactl not run
  };
  const Case cases[] = {
      {"", ""},
      {"default", ""},
      {"murrelix_mic", "set-default-source|murrelix_mic|\n"},
      {"no such source", "set-default-source|no such source|\n"},
      {"-h", "set-default-source|--|-h|\n"},
      {"--server=elsewhere", "set-default-source|--|--server=elsewhere|\n"},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    audio::Capture capture;
    auto started = audio::start_recording(capture, c.setting);
    if (started) (void)audio::stop_recording(capture);
    std::ifstream in(log);
    std::string calls((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(calls, c.call) << "'" << c.setting << "'";
  }
  setenv("PATH", old_path.c_str(), 1);
}

// A hung pactl is ended after the time limit; the failed selection is passed over as any other
// and the start records from the default input.
TEST(DeviceChoice, HungPactlIsEndedAndTheStartGoesOn) {
  auto dir = temp_dir() / "hung";
  fs::create_directories(dir);
  std::ofstream(dir / "pactl") << "#!/bin/sh\nsleep 100000 &\necho $$ $! > " << (dir / "pids") << "\nsleep 100000\n";
  fs::permissions(dir / "pactl", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto capture = std::make_shared<audio::Capture>();
  test::ShortToolLimit short_limit;
  auto started = test::answer_within(test::kShortToolLimit + 10s,
                                     [capture] { return audio::start_recording(*capture, "murrelix_mic"); });
  setenv("PATH", old_path.c_str(), 1);
  std::vector<long> pids;
  {
    std::ifstream in(dir / "pids");
    for (long pid; in >> pid;) pids.push_back(pid);
  }
  EXPECT_EQ(pids.size(), 2u);
  for (long pid : pids) {
    EXPECT_TRUE(test::process_ends_within(pid, 5s)) << pid << " still runs";
    if (test::process_runs(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_TRUE(started) << "no answer";
  EXPECT_TRUE(*started) << error_of(*started);
  EXPECT_TRUE(capture->active());
  (void)audio::stop_recording(*capture);
}

TEST(Stop, WithoutCaptureNothingToHandOver) {
  audio::Capture capture;
  EXPECT_EQ(error_of(audio::stop_recording(capture)), "Keine Audio-Daten aufgenommen");
  EXPECT_FALSE(capture.active());
  EXPECT_EQ(audio::get_audio_level(), 0.0f);
}

// Runs inside a child without any sound server and with an ALSA configuration that defines no
// PCM at all (started by the test below).
TEST(NoDeviceChild, StartFailsAndListIsEmpty) {
  if (!std::getenv("MURRELIX_AUDIO_CHILD")) GTEST_SKIP() << "runs as a child of NoDevice";
  audio::Capture capture;
  auto started = audio::start_recording(capture, "");
  ASSERT_FALSE(started);
  const std::string& e = started.error();
  EXPECT_TRUE(e == "Kein Mikrofon gefunden" || e.starts_with("Keine unterstützte Konfiguration: ") ||
              e.starts_with("A backend-specific error has occurred: "))
      << e;
  EXPECT_FALSE(capture.active());
  EXPECT_EQ(error_of(audio::stop_recording(capture)), "Keine Audio-Daten aufgenommen");
  EXPECT_TRUE(audio::list_input_devices().empty());
}

TEST(NoDevice, StartFailsWithoutSoundServerOrCaptureDevice) {
  auto alsa_conf = temp_dir() / "empty-alsa.conf";
  std::ofstream(alsa_conf) << "# no PCM defined\n";
  auto run = support::run_process({"env", "MURRELIX_AUDIO_CHILD=1", "PULSE_SERVER=unix:/nonexistent/murrelix",
                                   "ALSA_CONFIG_PATH=" + alsa_conf.string(), "MURRELIX_LOG=info",
                                   "MURRELIX_LOG_STYLE=never", fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=NoDeviceChild.*"}, std::chrono::minutes(2));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success()) << run->out << run->err;
  EXPECT_NE(run->out.find("[       OK ] NoDeviceChild.StartFailsAndListIsEmpty"), std::string::npos) << run->out;
  EXPECT_NE(run->err.find("Audio-Aufnahme gestoppt. 0 Samples (0.0s)"), std::string::npos) << run->err;
}
