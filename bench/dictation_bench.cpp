// One dictation's stop, step by step, inside the running program's main loop.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/handlers.hpp"
#include "app/program.hpp"
#include "app/recording.hpp"
#include "audio/audio.hpp"
#include "clipboard/clipboard.hpp"
#include "common/web_pump.hpp"
#include "config/assets.hpp"
#include "config/context.hpp"
#include "shell/app.hpp"
#include "stores/history.hpp"
#include "support/process.hpp"
#include "transcribe/transcribe.hpp"

namespace fs = std::filesystem;
using namespace murrelix;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs fn on a worker while the main loop turns (the clipboard and events need it).
template <typename F>
auto on_worker(F fn) {
  std::optional<std::invoke_result_t<F>> out;
  std::thread t([&] { out.emplace(fn()); });
  murrelix::testing::pump_until([&] { return out.has_value(); }, 600);
  t.join();
  return std::move(*out);
}

// Calls a recording command and turns the main loop until it answers.
template <typename Command>
std::expected<support::Json, std::string> answer_of(Command command, app::Program& program) {
  std::optional<std::expected<support::Json, std::string>> out;
  std::mutex mutex;
  command(program, [&](std::expected<support::Json, std::string> r) {
    std::lock_guard lock(mutex);
    out.emplace(std::move(r));
  });
  murrelix::testing::pump_until([&] {
    std::lock_guard lock(mutex);
    return out.has_value();
  }, 600);
  return std::move(*out);
}

void record(app::Program& program, const fs::path& speech) {
  if (auto r = answer_of(app::start_recording, program); !r)
    throw std::runtime_error(r.error());
  std::thread play([&] { (void)support::run_process({"paplay", "-d", "murrelix_speaker", speech.string()}, std::chrono::minutes(2)); });
  murrelix::testing::pump_for(5.5);
  play.join();
}

int bench(app::Program& program, const fs::path& speech) {
  constexpr int kRuns = 3;
  auto& state = program.state;
  std::vector<double> capture, recognition, history_ms, paste, total, alone;
  for (int i = 0; i < kRuns; ++i) {
    // The steps as stop_recording runs them, each timed.
    record(program, speech);
    auto t = Clock::now();
    state.recording_flag->store(false);
    auto samples = on_worker([&] { return audio::stop_recording(state.capture); });
    capture.push_back(ms_since(t));
    if (!samples) throw std::runtime_error(samples.error());
    t = Clock::now();
    auto text = on_worker([&] { return transcribe::transcribe(*samples, "base", "de"); });
    recognition.push_back(ms_since(t));
    if (!text) throw std::runtime_error(text.error());
    t = Clock::now();
    (void)history::add_entry(*text, std::nullopt, "base", samples->size() / 16000.0f);
    history_ms.push_back(ms_since(t));
    t = Clock::now();
    (void)on_worker([&] { return clipboard::paste_text(*text); });
    paste.push_back(ms_since(t));

    // Recognition alone on the same samples.
    t = Clock::now();
    (void)transcribe::transcribe_blocking(transcribe::model_path("base").string(), *samples, "de", "");
    alone.push_back(ms_since(t));

    // The whole command.
    record(program, speech);
    t = Clock::now();
    auto reply = answer_of(app::stop_recording, program);
    total.push_back(ms_since(t));
    if (!reply) throw std::runtime_error(reply.error());
    murrelix::testing::pump_for(1.6);  // let the delayed overlay hide pass
  }
  fmt::print("stop_recording for 5 s of speech, median of {} runs (ms)\n", kRuns);
  fmt::print("  whole command      {:8.1f}\n", median(total));
  fmt::print("  capture stop       {:8.1f}\n", median(capture));
  fmt::print("  recognition        {:8.1f}\n", median(recognition));
  fmt::print("  history entry      {:8.1f}\n", median(history_ms));
  fmt::print("  clipboard + paste  {:8.1f}\n", median(paste));
  fmt::print("  recognition alone  {:8.1f}   (whole command / recognition alone = {:.2f})\n", median(alone),
             median(total) / median(alone));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: bench_dictation MODEL SPEECH.wav\n");
    return 2;
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("murrelix-bench-{}", getpid());
  fs::create_directories(dir / "data/murrelix/models");
  fs::create_directories(dir / "bin");
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  fs::copy_file(argv[1], dir / "data/murrelix/models/ggml-base.bin");
  std::ofstream(dir / "bin/xdotool") << "#!/bin/sh\nexit 0\n";  // the paste target is irrelevant here
  fs::permissions(dir / "bin/xdotool", fs::perms::owner_all);
  setenv("PATH", fmt::format("{}:{}", (dir / "bin").string(), std::getenv("PATH")).c_str(), 1);
  fs::path speech = fs::absolute(argv[2]);

  auto* program = new app::Program(settings::AppSettings{});  // as long as the process
  auto ctx = config::build_context(config::embedded_assets());
  ctx.identifier = fmt::format("com.tarnvolde.murrelix.bench{}", getpid());
  shell::Application application(std::move(ctx));
  program->app = &application;
  program->shortcuts = std::make_unique<app::ShellShortcuts>(application);
  int status = 1;
  application.on_command([program](shell::Call call) { return app::dispatch(*program, std::move(call)); });
  application.on_setup([&](shell::Application& a) -> std::expected<void, std::string> {
    if (auto r = app::setup_app(a, *program); !r) return r;
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* args = static_cast<std::pair<int*, std::pair<app::Program*, fs::path*>>*>(data);
          try {
            *args->first = bench(*args->second.first, *args->second.second);
          } catch (const std::exception& e) {
            fmt::print(stderr, "bench failed: {}\n", e.what());
          }
          args->second.first->app->exit(0);
          delete args;
          return G_SOURCE_REMOVE;
        },
        new std::pair<int*, std::pair<app::Program*, fs::path*>>(&status, {program, &speech}));
    return {};
  });
  char* args[] = {argv[0], nullptr};
  auto ran = application.run(1, args);
  fs::remove_all(dir);
  return ran ? status : 3;
}
