// Whole dictations through the real bridge, inside the program's own main loop: the real overlay page,
// PulseAudio's virtual microphone, whisper.cpp with the generated model, the real clipboard.
// Only the paste tool is a stand-in (a script that records its arguments).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/handlers.hpp"
#include "app/program.hpp"
#include "app/state.hpp"
#include "common/bounded.hpp"
#include "common/short_tool_limit.hpp"
#include "common/http_stub.hpp"
#include "common/web_pump.hpp"
#include "config/assets.hpp"
#include "config/context.hpp"
#include "shell/app.hpp"
#include "stores/history.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "tray_icons/tray_icons.hpp"

namespace fs = std::filesystem;
using namespace murrelix;
using murrelix::testing::js;
using murrelix::testing::pump_until;
using support::Json;

namespace {

shell::Application* g_app = nullptr;
app::Program* g_program = nullptr;  // as long as the process, as in the program
fs::path g_dir;

WebKitWebView* view_of(const char* label) { return g_app->window(label)->web_view(); }

// How long a call may take to answer: a stop's answer waits for the recognition, which a
// sanitizer's build slows down most (whisper.cpp's copies go through its interceptors).
constexpr double kReplyBound = 60.0 * murrelix::test::kSanitizerSlowdown;

// Invokes a command from the main page; the reply, or the rejection text as error.
std::expected<Json, std::string> invoke(const std::string& name) {
  auto r = js(view_of("main"), "try { return {ok: await window.murrelix.core.invoke('" + name +
                                   "')}; } catch (e) { return {err: String(e)}; }", kReplyBound);
  if (!r) return std::unexpected("js: " + r.error());
  if (r->contains("err")) return std::unexpected((*r)["err"].get<std::string>());
  if (!r->contains("ok")) return Json();  // undefined reply
  return (*r)["ok"];
}

// A stop from the main page: its reply, and the paste reports the page had received when the
// reply came.
struct Stopped {
  std::expected<Json, std::string> reply;
  Json pasted;
};
Stopped stop_with_reports(double bound = kReplyBound) {
  auto r = js(view_of("main"), R"(
      const reports = () => window.__pasted.slice();
      try {
        const ok = await window.murrelix.core.invoke('stop_recording');
        return {ok, pasted: reports()};
      } catch (e) { return {err: String(e), pasted: reports()}; })", bound);
  if (!r) return {std::unexpected("js: " + r.error()), Json()};
  if (r->contains("err")) return {std::unexpected((*r)["err"].get<std::string>()), (*r)["pasted"]};
  return {(*r)["ok"], (*r)["pasted"]};
}

Json overlay_seen() { return js(view_of("overlay"), "return window.__seen;").value(); }

void clear_seen() { (void)js(view_of("overlay"), "window.__seen.length = 0;"); }

std::vector<std::string> states(const Json& seen) {
  std::vector<std::string> out;
  for (const auto& e : seen)
    if (e[0] == "state") out.push_back(e[1].get<std::string>());
  return out;
}

std::string paste_calls() {
  std::ifstream in(g_dir / "paste-calls");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// xclip asks this process's own clipboard owner, so the loop runs while it waits.
std::string clipboard_text() {
  std::string out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    auto r = support::run_process({"xclip", "-o", "-selection", "clipboard"});
    if (r) out = r->out;
    done = true;
  });
  pump_until([&] { return done.load(); }, 30);
  t.join();
  return out;
}

// The tray's current image as RGBA bytes.
std::vector<std::uint8_t> tray_pixels() {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(g_app->tray().icon_path().c_str(), &error);
  if (!pb) {
    g_error_free(error);
    return {};
  }
  std::vector<std::uint8_t> out;
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < h; ++y) out.insert(out.end(), px + y * stride, px + y * stride + w * 4);
  g_object_unref(pb);
  return out;
}

// Plays the speech into the virtual microphone in the background; `played` is set once it has
// all gone out.
std::thread play_speech(std::atomic<bool>* played = nullptr) {
  return std::thread([played] {
    (void)support::run_process({"paplay", "-d", "murrelix_speaker", (g_dir / "speech.wav").string()}, std::chrono::minutes(2));
    if (played) *played = true;
  });
}

// Pumps until a main-loop timer set now, a little longer than the program's delayed overlay
// hides, has fired: every hide scheduled before this call has had its turn by then.
void pump_past_delayed_hides() {
  bool fired = false;
  g_timeout_add(1600, +[](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }, &fired);
  pump_until([&] { return fired; }, 120);
}

// Pumps until the overlay has shown `n` levels: the capture runs.
bool pump_until_levels(int n) {
  return pump_until([n] {
    int seen = 0;
    for (const auto& e : overlay_seen()) seen += e[0] == "level";
    return seen >= n;
  }, 60);
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_app) GTEST_SKIP() << "needs the desktop session (MURRELIX_SESSION)";
    fs::remove(history::history_path());
    fs::remove(g_dir / "paste-calls");
    clear_seen();
    (void)js(view_of("main"), "window.__pasted.length = 0;");
  }
};

TEST_F(Dictation, SpeechBecomesPastedTextAndHistory) {
  using clock = std::chrono::steady_clock;
  std::atomic<bool> played{false};
  auto speech = play_speech(&played);
  auto asked = clock::now();
  ASSERT_EQ(invoke("start_recording"), Json(nullptr));
  auto started = clock::now();
  EXPECT_TRUE(g_app->window("overlay")->is_visible());
  const auto idle = tray_icons::generate_mic_icon(0xDCDCDC, 0xA0A0A0);
  bool tray_followed_level = false;
  // Records until the whole speech is in, the overlay has had a second of levels and the tray
  // has followed them.
  auto levels = [] {
    int n = 0;
    for (const auto& e : overlay_seen()) n += e[0] == "level";
    return n;
  };
  EXPECT_TRUE(pump_until([&] {
    tray_followed_level = tray_followed_level || (!tray_pixels().empty() && tray_pixels() != idle);
    return played && tray_followed_level && levels() >= 20;
  }, 60));
  auto stopping = clock::now();
  auto [text, pasted] = stop_with_reports();
  auto stopped = clock::now();
  // The calling window learns that the chord went out before the answer comes.
  EXPECT_EQ(pasted, Json::array({true}));
  // Hidden 1.5 s after "done", which came after the stop was asked for; not at once.
  EXPECT_TRUE(g_app->window("overlay")->is_visible());
  EXPECT_TRUE(pump_until([] { return !g_app->window("overlay")->is_visible(); }, 30));
  EXPECT_GE(seconds_between(stopping, clock::now()), 1.5);
  speech.join();
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(text->is_string());

  Json seen = overlay_seen();
  EXPECT_EQ(states(seen), (std::vector<std::string>{"recording", "transcribing", "done"}));
  int levels_between = 0;
  float loudest = 0;
  bool in_recording = false;
  for (const auto& e : seen) {
    if (e[0] == "state") in_recording = e[1] == "recording";
    else if (in_recording) ++levels_between, loudest = std::max(loudest, e[1].get<float>());
  }
  EXPECT_GE(levels_between, 20) << "one level every 50 ms while recording";
  EXPECT_GT(loudest, 0.05f);

  EXPECT_EQ(clipboard_text(), text->get<std::string>());
  EXPECT_EQ(paste_calls(), "key --clearmodifiers ctrl+v\n");

  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].raw_text, text->get<std::string>());
  EXPECT_FALSE(h.entries[0].cleaned_text);
  EXPECT_EQ(h.entries[0].model, "base");
  // The captured length lies within the time between the start and the stop.
  EXPECT_GE(h.entries[0].duration_secs, seconds_between(started, stopping) - 0.6);
  EXPECT_LE(h.entries[0].duration_secs, seconds_between(asked, stopped) + 0.3);

  EXPECT_EQ(invoke("is_recording"), Json(false));
  EXPECT_TRUE(tray_followed_level) << "the tray shows the level while recording";
  EXPECT_EQ(tray_pixels(), idle) << "and the idle image after the stop";
}

// A paste tool that hangs after leaving a child on its output: the stop still answers with the
// text once the tool's time is up, and the text is in the history and on the clipboard.
TEST_F(Dictation, HungPasteToolStillEndsTheDictation) {
  auto tool = g_dir / "bin/xdotool", saved = g_dir / "xdotool.saved", pids = g_dir / "paste-pids";
  fs::rename(tool, saved);
  std::ofstream(tool) << "#!/bin/sh\nsleep 100000 &\necho $$ $! > " << pids << "\nsleep 100000\n";
  fs::permissions(tool, fs::perms::owner_all);
  murrelix::test::ShortToolLimit short_limit;
  std::atomic<bool> played{false};
  auto speech = play_speech(&played);
  ASSERT_EQ(invoke("start_recording"), Json(nullptr));
  ASSERT_TRUE(pump_until([&] { return played.load(); }, 60));
  auto began = std::chrono::steady_clock::now();
  auto [r, pasted] = stop_with_reports(30 + kReplyBound);
  auto took = std::chrono::steady_clock::now() - began;
  speech.join();
  std::ifstream in(pids);
  long tool_pid = 0, child_pid = 0;
  in >> tool_pid >> child_pid;
  fs::remove(tool);
  fs::rename(saved, tool);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_string());
  EXPECT_EQ(pasted, Json::array({false})) << "the tool was ended, nothing was pasted";
  // The paste tool's time limit after the recognition, which a busy machine slows down.
  EXPECT_LT(took, murrelix::test::kShortToolLimit + std::chrono::seconds(45) * murrelix::test::kSanitizerSlowdown);
  EXPECT_EQ(states(overlay_seen()), (std::vector<std::string>{"recording", "transcribing", "done"}));
  EXPECT_EQ(clipboard_text(), r->get<std::string>());
  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].raw_text, r->get<std::string>());
  for (long pid : {tool_pid, child_pid}) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(murrelix::test::process_ends_within(pid, std::chrono::seconds(5))) << pid << " still runs";
  }
}

TEST_F(Dictation, StopWithoutStartFailsAndHidesLater) {
  g_app->window("overlay")->show();
  auto r = invoke("stop_recording");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keine Audio-Daten aufgenommen");
  EXPECT_EQ(states(overlay_seen()), (std::vector<std::string>{"transcribing"}));
  EXPECT_TRUE(pump_until([] { return !g_app->window("overlay")->is_visible(); }, 3));
  EXPECT_TRUE(history::load().entries.empty());
}

TEST_F(Dictation, CancelDiscardsAndHidesAtOnce) {
  ASSERT_EQ(invoke("start_recording"), Json(nullptr));
  EXPECT_TRUE(pump_until_levels(2));
  ASSERT_EQ(invoke("cancel_recording"), Json(nullptr));
  EXPECT_TRUE(pump_until([] { return !g_app->window("overlay")->is_visible(); }, 0.5));
  EXPECT_EQ(invoke("is_recording"), Json(false));
  EXPECT_TRUE(history::load().entries.empty());
  EXPECT_EQ(paste_calls(), "");
}

TEST_F(Dictation, SecondStartIsRefusedAndTheFirstRunsOn) {
  ASSERT_EQ(invoke("start_recording"), Json(nullptr));
  auto again = invoke("start_recording");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Aufnahme läuft bereits");
  EXPECT_EQ(invoke("is_recording"), Json(true));
  pump_past_delayed_hides();
  EXPECT_TRUE(g_app->window("overlay")->is_visible()) << "the running recording keeps its overlay";
  ASSERT_EQ(invoke("cancel_recording"), Json(nullptr));
}

TEST_F(Dictation, FailedStartHidesTheOverlay) {
  // Without a sound server ALSA's default device cannot open.
  std::string server = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", ("unix:" + (g_dir / "no-such-server").string()).c_str(), 1);
  auto r = invoke("start_recording");
  setenv("PULSE_SERVER", server.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kein Mikrofon gefunden");
  EXPECT_TRUE(pump_until([] { return !g_app->window("overlay")->is_visible(); }, 3));
  ASSERT_EQ(invoke("cancel_recording"), Json(nullptr));
}

// Sent together, a stop's late steps (its "done", its delayed hide) must not reach the
// recording that the next start began meanwhile.
TEST_F(Dictation, StopSentWithTheNextStartLeavesItsOverlayAlone) {
  for (int run = 0; run < 5; ++run) {
    clear_seen();
    auto r = js(view_of("main"), R"(
        const inv = (n) => window.murrelix.core.invoke(n).then(v => ({ok: v}), e => ({err: String(e)}));
        const calls = [inv('start_recording'), inv('stop_recording'), inv('start_recording')];
        return await Promise.all(calls);)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[2], Json({{"ok", nullptr}})) << run;
    pump_past_delayed_hides();
    EXPECT_TRUE(g_app->window("overlay")->is_visible()) << run;
    auto seen = states(overlay_seen());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "recording") << run;
    EXPECT_EQ(invoke("is_recording"), Json(true));
    ASSERT_EQ(invoke("cancel_recording"), Json(nullptr));
  }
}

// A stop that finds nothing recording while another stop transcribes fails on its own: the
// overlay goes on showing the running stop, which alone says "done" and hides it.
TEST_F(Dictation, SecondStopWhileTranscribingLeavesTheOverlayToTheFirst) {
  std::atomic<bool> played{false};
  auto speech = play_speech(&played);
  ASSERT_EQ(invoke("start_recording"), Json(nullptr));
  ASSERT_TRUE(pump_until([&] { return played.load(); }, 60));
  auto r = js(view_of("main"), R"(
      const inv = (n) => window.murrelix.core.invoke(n).then(v => ({ok: v}), e => ({err: String(e)}));
      return await Promise.all([inv('stop_recording'), inv('stop_recording')]);)", kReplyBound);
  speech.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)[0].contains("ok")) << r->dump();
  EXPECT_EQ((*r)[1], Json({{"err", "Keine Audio-Daten aufgenommen"}}));
  EXPECT_EQ(states(overlay_seen()), (std::vector<std::string>{"recording", "transcribing", "done"}));
  EXPECT_TRUE(pump_until([] { return !g_app->window("overlay")->is_visible(); }, 30));
  EXPECT_EQ(history::load().entries.size(), 1u);
}

TEST_F(Dictation, StopArrivingDuringStartWaitsForIt) {
  auto r = js(view_of("main"), R"(
      const inv = (n) => window.murrelix.core.invoke(n).then(v => ({ok: v}), e => ({err: String(e)}));
      const start = inv('start_recording');
      const stop = inv('stop_recording');
      return [await start, await stop];)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0], Json({{"ok", nullptr}}));
  // The stop took its turn right after the start had opened the device: it stopped that capture
  // before its first period arrived, and nothing is left recording.
  EXPECT_EQ((*r)[1], Json({{"err", "Keine Audio-Daten aufgenommen"}}));
  EXPECT_EQ(states(overlay_seen()), (std::vector<std::string>{"recording", "transcribing"}));
  EXPECT_EQ(invoke("is_recording"), Json(false));
}

int process_threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// A page that floods the program: every call is answered and the threads stay bounded,
// GTK's and WebKit's own included.
TEST_F(Dictation, FiveHundredParallelCallsAreAnsweredWithBoundedThreads) {
  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), process_threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = js(view_of("main"), R"(
      const inv = (n) => window.murrelix.core.invoke(n).then(v => ({ok: v}), e => ({err: String(e)}));
      const calls = [];
      for (let i = 0; i < 500; ++i) calls.push(inv('stop_recording'));
      return await Promise.all(calls);)", 60);
  pump_past_delayed_hides();  // the delayed hides of the failed stops
  sampling = false;
  sampler.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 500u);
  for (const auto& reply : *r) EXPECT_EQ(reply, Json({{"err", "Keine Audio-Daten aufgenommen"}}));
  EXPECT_LE(most.load(), 64);
  EXPECT_GT(most.load(), 0);
}

void choose_model(const std::string& name) {
  auto& state = g_program->state;
  std::lock_guard lock(state.settings_mutex);
  state.current_settings.model = name;
}

// Without the chosen model's file nothing can come of a recording: the start refuses at once,
// before the overlay shows or the device opens.
TEST_F(Dictation, MissingModelRefusesTheStart) {
  choose_model("small");
  auto r = invoke("start_recording");
  auto recording = invoke("is_recording");
  choose_model("base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Modell 'small' nicht gefunden. Bitte zuerst herunterladen.");
  EXPECT_EQ(recording, Json(false));
  EXPECT_FALSE(g_program->state.recording_flag->load());
  EXPECT_FALSE(g_app->window("overlay")->is_visible());
  EXPECT_EQ(overlay_seen(), Json::array()) << "no state, no level";
  ASSERT_EQ(invoke("cancel_recording"), Json(nullptr));
}

// A file that goes missing during the recording is still named by the stop.
TEST_F(Dictation, MissingModelNamesTheModel) {
  ASSERT_EQ(invoke("start_recording"), Json(nullptr));
  EXPECT_TRUE(pump_until_levels(2));
  choose_model("small");
  auto r = invoke("stop_recording");
  choose_model("base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Modell 'small' nicht gefunden. Bitte zuerst herunterladen.");
  EXPECT_TRUE(history::load().entries.empty());
  EXPECT_TRUE(pump_until([] { return !g_app->window("overlay")->is_visible(); }, 3));
}

// Clean-up by a language-model server: a stub on loopback stands in for it.
class DictationCleanup : public Dictation {
 protected:
  void SetUp() override {
    Dictation::SetUp();
    if (IsSkipped()) return;
    auto& state = g_program->state;
    state.ollama_base_url = stub.base_url();
    std::lock_guard lock(state.settings_mutex);
    state.current_settings.ollama_enabled = true;
  }
  void TearDown() override {
    if (!g_app) return;
    auto& state = g_program->state;
    state.ollama_base_url = std::string(config::OLLAMA_BASE_URL);
    std::lock_guard lock(state.settings_mutex);
    state.current_settings.ollama_enabled = false;
  }
  std::expected<Json, std::string> dictate() {
    std::atomic<bool> played{false};
    auto speech = play_speech(&played);
    if (auto r = invoke("start_recording"); !r) {
      speech.join();
      return r;
    }
    pump_until([&] { return played.load(); }, 60);
    auto text = invoke("stop_recording");
    speech.join();
    return text;
  }
  murrelix::test::HttpStub stub{[](const murrelix::test::HttpRequest& req, murrelix::test::HttpResponse& res) {
    if (req.path == "/api/chat") return res.send(200, R"({"message":{"role":"assistant","content":"Bereinigt."}})");
    res.send(404, "");
  }};
};

TEST_F(DictationCleanup, CleanedTextIsPastedAndBothTextsKept) {
  auto text = dictate();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, Json("Bereinigt."));
  EXPECT_EQ(states(overlay_seen()), (std::vector<std::string>{"recording", "transcribing", "cleaning", "done"}));
  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].cleaned_text, std::optional<std::string>("Bereinigt."));
  ASSERT_EQ(stub.requests().size(), 1u);
  auto body = Json::parse(stub.requests()[0].body);
  EXPECT_EQ(body["messages"].back()["content"].get<std::string>().find(h.entries[0].raw_text) != std::string::npos, true);
  EXPECT_EQ(clipboard_text(), "Bereinigt.");
}

// Long transfers fill their whole pool; a dictation's steps start at once all the same.
TEST_F(DictationCleanup, ADictationStartsWhilePullsFillTheTaskPool) {
  stub.set_handler([](const murrelix::test::HttpRequest&, murrelix::test::HttpResponse& res) {
    res.pause(20000);
    res.send(500, "");
  });
  ASSERT_TRUE(js(view_of("main"), R"(
      for (let i = 0; i < 40; ++i) window.murrelix.core.invoke('pull_ollama_model', {modelName: 'llama3.2'}).catch(() => {});)"));
  ASSERT_TRUE(pump_until([&] { return stub.connection_count() >= support::kMaxPullWorkers; }, 60))
      << "the pulls fill their pool";
  auto r = js(view_of("main"), R"(
      const inv = (n, a) => window.murrelix.core.invoke(n, a).then(v => ({ok: v}), e => ({err: String(e)}));
      const began = performance.now();
      const start = await inv('start_recording');
      const cancel = await inv('cancel_recording');
      return [start, cancel, performance.now() - began];)", 30);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0], Json({{"ok", nullptr}}));
  EXPECT_EQ((*r)[1], Json({{"ok", nullptr}}));
  EXPECT_LT((*r)[2].get<double>(), 5000.0);
}

TEST_F(DictationCleanup, FailingCleanupKeepsTheRawText) {
  stub.set_handler([](const murrelix::test::HttpRequest&, murrelix::test::HttpResponse& res) { res.send(500, "kaputt"); });
  auto text = dictate();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(states(overlay_seen()), (std::vector<std::string>{"recording", "transcribing", "cleaning", "done"}));
  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(*text, Json(h.entries[0].raw_text));
  EXPECT_FALSE(h.entries[0].cleaned_text);
}

// A model that hears only white space: the dictation stores an empty entry, skips the
// clean-up even though it is on, and fails at the paste.
TEST_F(DictationCleanup, EmptyRecognitionSkipsCleanupAndPastesNothing) {
  {
    auto& state = g_program->state;
    std::lock_guard lock(state.settings_mutex);
    state.current_settings.model = "silent";
  }
  auto r = dictate();
  {
    auto& state = g_program->state;
    std::lock_guard lock(state.settings_mutex);
    state.current_settings.model = "base";
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kein Text zum Einfügen");
  EXPECT_EQ(states(overlay_seen()), (std::vector<std::string>{"recording", "transcribing", "done"}));
  EXPECT_EQ(stub.request_count(), 0u);
  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].raw_text, "");
  EXPECT_FALSE(h.entries[0].cleaned_text);
  EXPECT_EQ(paste_calls(), "");
  EXPECT_TRUE(pump_until([] { return !g_app->window("overlay")->is_visible(); }, 3));
}

void prepare_environment() {
  g_dir = fs::temp_directory_path() / fmt::format("murrelix-dictation-{}", getpid());
  fs::create_directories(g_dir / "bin");
  setenv("XDG_CONFIG_HOME", (g_dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_dir / "data").c_str(), 1);
  fs::create_directories(g_dir / "data/murrelix/models");
  fs::copy_file(MURRELIX_TEST_MODEL, g_dir / "data/murrelix/models/ggml-base.bin");
  // Stand-in paste tool; ydotool stays absent, as on most X11 desktops.
  auto tool = g_dir / "bin/xdotool";
  std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> " << (g_dir / "paste-calls") << "\n";
  fs::permissions(tool, fs::perms::owner_all);
  setenv("PATH", fmt::format("{}:{}", (g_dir / "bin").string(), std::getenv("PATH")).c_str(), 1);
  (void)support::run_process({"python3", MURRELIX_SOURCE_DIR "/tests/fixtures/make_test_model.py", "--word",
                              " \u00a0", (g_dir / "data/murrelix/models/ggml-silent.bin").string()}, std::chrono::minutes(2));
  (void)support::run_process({"espeak-ng", "-v", "de", "-w", (g_dir / "speech.wav").string(),
                              "Guten Morgen, dies ist ein kurzer Test der Diktierfunktion."}, std::chrono::minutes(2));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("MURRELIX_SESSION")) return RUN_ALL_TESTS();
  prepare_environment();

  g_program = new app::Program(settings::AppSettings{});
  auto ctx = config::build_context(config::embedded_assets());
  ctx.identifier = fmt::format("com.tarnvolde.murrelix.dictation{}", getpid());
  // The real overlay page, but a bare main page: the real one saves its own copy of the
  // settings now and then, which would undo what the tests set.
  ctx.assets = [real = ctx.assets](std::string_view path) -> std::optional<shell::Asset> {
    if (path == "/index.html" || path == "/" || path.empty())
      return shell::Asset{"<!doctype html><meta charset=\"utf-8\"><title>main</title>", "text/html", {}};
    return real(path);
  };
  shell::Application application(std::move(ctx));
  g_app = &application;
  g_program->app = &application;
  g_program->shortcuts = std::make_unique<app::ShellShortcuts>(application);
  int status = 1;
  application.on_command([](shell::Call call) { return app::dispatch(*g_program, std::move(call)); });
  application.on_window_event([](std::string_view label, shell::WindowEvent ev) {
    return app::hide_on_close(*g_app, label, ev);
  });
  application.on_setup([&status](shell::Application& a) -> std::expected<void, std::string> {
    if (auto r = app::setup_app(a, *g_program); !r) return r;
    g_idle_add(
        [](gpointer data) -> gboolean {
          bool ready = pump_until([] {
            for (const char* label : {"main", "overlay"}) {
              auto r = js(view_of(label), "return document.readyState === 'complete' && !!window.murrelix;", 5);
              if (!r || *r != Json(true)) return false;
            }
            return true;
          }, 60);
          if (ready) {
            (void)js(view_of("main"), R"(
                window.__pasted = [];
                await window.murrelix.event.listen('dictation-pasted', e => window.__pasted.push(e.payload));)");
            (void)js(view_of("overlay"), R"(
                window.__seen = [];
                await window.murrelix.event.listen('overlay-state', e => window.__seen.push(['state', e.payload]));
                await window.murrelix.event.listen('audio-level', e => window.__seen.push(['level', e.payload]));)");
          }
          *static_cast<int*>(data) = ready ? RUN_ALL_TESTS() : 2;
          g_app->exit(0);
          return G_SOURCE_REMOVE;
        },
        &status);
    return {};
  });
  char* args[] = {argv[0], nullptr};
  auto ran = application.run(1, args);
  fs::remove_all(g_dir);
  if (!ran) {
    fmt::print(stderr, "{}\n", ran.error());
    return 3;
  }
  return status;
}
