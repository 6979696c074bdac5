// Capture against a sound server of its own that dies or stops answering during a recording,
// stops answering before a start, or starts after the process. Each scenario runs in a child process whose PULSE_SERVER names a private socket, so
// that ALSA's process-wide state is fresh and the session's server is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "audio/audio.hpp"
#include "common/bounded.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace murrelix;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr const char* server_dir_variable = "MURRELIX_TEST_SERVER_DIR";

// Polls a condition until it holds or the bound passes.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A PulseAudio daemon with a sine source as its default source, listening on dir/native.
class PrivateServer {
 public:
  explicit PrivateServer(fs::path dir) : dir_(std::move(dir)) {}
  ~PrivateServer() { stop(SIGTERM); }

  // Starts the daemon and waits until it answers.
  bool start() {
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(dir_ / "home");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    std::ofstream(dir_ / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                      << (dir_ / "native").string() << "\n"
                                      << "load-module module-sine-source source_name=murrelix_sine rate=48000\n"
                                      << "set-default-source murrelix_sine\n";
    std::vector<std::string> argv{"pulseaudio", "--system=false", "--exit-idle-time=-1", "-n",
                                  "-F", (dir_ / "server.pa").string(), "--daemonize=no", "--use-pid-file=no",
                                  "--log-target=file:" + (dir_ / "server.log").string()};
    std::vector<std::string> env{"HOME=" + (dir_ / "home").string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return wait_for(
        [] {
          auto info = support::run_process({"pactl", "info"});
          return info && info->success();
        },
        30s);
  }

  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::kill(pid_, SIGCONT);  // a frozen daemon acts on its signal only once it runs again
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // SIGSTOP freezes the daemon with its socket open: clients connect and wait for answers.
  void send(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

bool child() { return std::getenv(server_dir_variable) != nullptr; }

// One dictation against the running server: the sine arrives, the stop hands it over.
void dictate(audio::Capture& capture) {
  auto started = audio::start_recording(capture, "");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_for([] { return audio::get_audio_level() > 0.0f; }, 20s)) << "no samples";
  auto samples = audio::stop_recording(capture);
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_FALSE(samples->empty());
}

// How many samples the running capture has collected.
std::size_t collected() {
  std::lock_guard cell(audio::SHARED_BUFFER.mutex);
  if (!audio::SHARED_BUFFER.value) return 0;
  std::lock_guard buffer(audio::SHARED_BUFFER.value->mutex);
  return audio::SHARED_BUFFER.value->samples.size();
}

// Far above what a stop or a start may take against a frozen server, far below the sound
// server's own 30 s time-outs.
constexpr auto frozen_bound = std::chrono::seconds(10);

// A start against a frozen server gives up in time and says why. The program gives up after 5 s,
// a device choice through `pactl` included.
constexpr auto start_bound = std::chrono::milliseconds(7500);

void start_gives_up(const std::shared_ptr<audio::Capture>& capture, const std::string& device = "") {
  auto started = test::answer_within(device.empty() ? frozen_bound : start_bound,
                                     [capture, device] { return audio::start_recording(*capture, device); });
  ASSERT_TRUE(started) << "the start did not answer";
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), "Der Tonserver antwortet nicht");
  EXPECT_FALSE(capture->active());
  EXPECT_EQ(audio::get_audio_level(), 0.0f);
}

// Runs the named child test with a private server folder; returns its output.
support::ProcessOutput run_child(const std::string& test) {
  std::string dir = (fs::temp_directory_path() / "murrelix-server-XXXXXX").string();
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  auto run = support::run_process({"env", std::string(server_dir_variable) + "=" + dir,
                                   "PULSE_SERVER=unix:" + dir + "/native", "MURRELIX_LOG=info",
                                   "MURRELIX_LOG_STYLE=never", fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=" + test},
                                  std::chrono::minutes(3));
  std::error_code ec;
  fs::remove_all(dir, ec);
  EXPECT_TRUE(run.has_value()) << run.error().message;
  if (!run) return {};
  EXPECT_TRUE(run->success()) << run->out << run->err;
  EXPECT_NE(run->out.find("[       OK ] " + test), std::string::npos) << run->out;
  return *run;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ServerDiesChild, RecordingEndsQuietlyAndTheNextOneWorks) {
  if (!child()) GTEST_SKIP() << "runs as a child of ServerDies";
  PrivateServer server(std::getenv(server_dir_variable));
  ASSERT_TRUE(server.start());

  audio::Capture capture;
  ASSERT_TRUE(audio::start_recording(capture, ""));
  ASSERT_TRUE(wait_for([] { return audio::get_audio_level() > 0.0f; }, 20s)) << "no samples";

  server.stop(SIGKILL);
  // The capture thread's share over the next two seconds (nothing else runs in this process).
  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(2s);
  const double cpu = process_cpu_seconds() - cpu_before;
  EXPECT_LT(cpu, 0.2) << "CPU seconds used while the server was gone";

  // The stop hands over what was captured before the server died.
  auto samples = audio::stop_recording(capture);
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_FALSE(samples->empty());
  EXPECT_FALSE(capture.active());
  EXPECT_EQ(audio::get_audio_level(), 0.0f);

  // With the server back the next dictation works.
  ASSERT_TRUE(server.start());
  dictate(capture);
}

TEST(ServerDies, StreamErrorIsLoggedOnceAndTheCaptureStopsReading) {
  auto run = run_child("ServerDiesChild.RecordingEndsQuietlyAndTheNextOneWorks");
  EXPECT_EQ(count_of(run.err, "Audio-Stream Fehler: "), 1u) << run.err;
  EXPECT_EQ(count_of(run.err, "Audio-Stream Fehler: \n"), 0u) << run.err;
}

TEST(FrozenServerChild, DuringARecording) {
  if (!child()) GTEST_SKIP() << "runs as a child of FrozenServer";
  PrivateServer server(std::getenv(server_dir_variable));
  ASSERT_TRUE(server.start());
  auto capture = std::make_shared<audio::Capture>();
  ASSERT_TRUE(audio::start_recording(*capture, ""));
  ASSERT_TRUE(wait_for([] { return collected() > 0; }, 20s)) << "no samples";

  server.send(SIGSTOP);
  const std::size_t before = collected();
  auto samples = test::answer_within(frozen_bound, [capture] { return audio::stop_recording(*capture); });
  ASSERT_TRUE(samples) << "the stop did not answer";
  ASSERT_TRUE(*samples) << samples->error();
  EXPECT_GE((*samples)->size(), before);
  EXPECT_FALSE(capture->active());

  // What the stop left behind holds up no later command.
  ASSERT_NO_FATAL_FAILURE(start_gives_up(capture));
  server.send(SIGCONT);
  dictate(*capture);
}

TEST(FrozenServerChild, BeforeAStart) {
  if (!child()) GTEST_SKIP() << "runs as a child of FrozenServer";
  PrivateServer server(std::getenv(server_dir_variable));
  ASSERT_TRUE(server.start());
  server.send(SIGSTOP);
  auto capture = std::make_shared<audio::Capture>();
  ASSERT_NO_FATAL_FAILURE(start_gives_up(capture));
  // Choosing the device asks the frozen server too.
  ASSERT_NO_FATAL_FAILURE(start_gives_up(capture, "murrelix_sine"));
  server.send(SIGCONT);
  dictate(*capture);
}

TEST(FrozenServer, StopAndStartAnswerAndTheNextDictationWorks) {
  for (const char* test : {"FrozenServerChild.DuringARecording", "FrozenServerChild.BeforeAStart"}) {
    SCOPED_TRACE(test);
    (void)run_child(test);
  }
}

TEST(LateServerChild, ServerStartedAfterTheFirstListingIsUsed) {
  if (!child()) GTEST_SKIP() << "runs as a child of LateServer";
  audio::Capture capture;

  // No server yet: the listing falls back to ALSA, which reads its configuration now.
  for (const auto& d : audio::list_input_devices()) EXPECT_NE(d.id, "murrelix_sine");
  auto early = audio::start_recording(capture, "");
  if (early) (void)audio::stop_recording(capture);

  PrivateServer server(std::getenv(server_dir_variable));
  ASSERT_TRUE(server.start());

  auto devices = audio::list_input_devices();
  EXPECT_TRUE(std::ranges::any_of(devices, [](const auto& d) { return d.id == "murrelix_sine" && d.is_default; }));
  // The ALSA listing sees the server too: its default device is the server's now.
  auto fallback = audio::list_input_devices_fallback();
  EXPECT_TRUE(std::ranges::any_of(fallback, [](const auto& d) { return d.id == "default" && d.is_default; }));
  dictate(capture);
}

TEST(LateServer, DictationWorksOnceTheServerRuns) {
  (void)run_child("LateServerChild.ServerStartedAfterTheFirstListingIsUsed");
}
