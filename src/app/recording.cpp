#include "app/recording.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

#include "app/commands.hpp"
#include "app/overlay.hpp"
#include "audio/audio.hpp"
#include "clipboard/clipboard.hpp"
#include "ollama/ollama.hpp"
#include "stores/history.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "transcribe/transcribe.hpp"
#include "tray_icons/tray_icons.hpp"

namespace murrelix::app {
namespace {

constexpr auto kLevelPeriod = std::chrono::milliseconds(50);
constexpr auto kHideDelay = std::chrono::milliseconds(1500);

using Result = std::expected<support::Json, std::string>;

std::shared_ptr<spdlog::logger> lib_log() { return support::logger(support::target::lib); }

void set_tray_image(shell::Application& app, std::vector<std::uint8_t> rgba) {
  auto& tray = app.tray();
  if (!tray.created() || tray.id() != "main") return;  // the image is dropped
  tray.set_icon(shell::TrayImage{std::move(rgba)});
}

void send_overlay_state(shell::Application& app, const char* state) {
  app.emit_to("overlay", "overlay-state", support::Json(state));
}

// A main-loop timer rather than a sleeping thread: every 50 ms while the flag holds, one level
// read, event and (on a new step) tray image; the flag is tested before each wait, as a loop
// that sleeps first would test it.
struct LevelMonitor {
  shell::Application* app;
  std::shared_ptr<std::atomic<bool>> flag;
  std::uint8_t last_step = 255;

  static void next(std::shared_ptr<LevelMonitor> m) {
    if (!m->flag->load()) {
      set_tray_image(*m->app, tray_icons::generate_mic_icon(tray_icons::idle_body, tray_icons::idle_stand));
      return;
    }
    shell::post_to_main_after(kLevelPeriod, [m] {
      float level = audio::get_audio_level();
      m->app->emit_to("overlay", "audio-level", support::f32_value(level));
      if (auto step = level_step(level); step != m->last_step) {
        m->last_step = step;
        set_tray_image(*m->app, tray_icons::level_icon(level));
      }
      next(m);
    });
  }
};

void monitor_audio_level(shell::Application* app, std::shared_ptr<std::atomic<bool>> flag) {
  LevelMonitor::next(std::make_shared<LevelMonitor>(LevelMonitor{app, std::move(flag)}));
}

// `generation` is read inside the caller's capture step: a start whose step comes next has
// bumped it by the time this hide runs, and its overlay stays.
// A main-loop timer, not a sleeping thread. The test runs on the main thread, where the start's
// show is queued after its bump: either the hide comes first and the show follows, or it sees the bump.
void hide_overlay_later(Program& program, std::uint64_t generation) {
  shell::post_to_main_after(kHideDelay, [&program, generation] {
    if (program.overlay_generation.load() == generation) hide_overlay(*program.app);
  });
}

// The stop's later states belong to its own dictation; once a newer start has shown its
// overlay they would tell that recording something untrue. Tested on the main thread as above.
void send_overlay_state_of(Program& program, std::uint64_t generation, const char* state) {
  shell::post_to_main([&program, generation, state] {
    if (program.overlay_generation.load() == generation) send_overlay_state(*program.app, state);
  });
}

// Queues a command's capture step; the step answers through the reply, or hands it on.
void queue_step(Program& program, std::string_view command, Reply reply, std::function<void(const Reply&)> step) {
  auto job = [command, reply, step = std::move(step)] {
    auto thrown = run_guarded(command, [&]() -> Result {
      step(reply);
      return nullptr;
    });
    if (!thrown) reply(std::move(thrown));
  };
  if (auto queued = program.capture_steps.post(std::move(job)); !queued) reply(std::unexpected(queued.error()));
}

// The stop's steps after the capture: recognition, clean-up, history, paste. They run on a
// worker of their own while the next capture step goes on.
Result finish_dictation(Program& program, const std::vector<float>& samples, std::uint64_t generation,
                        const std::string& caller) {
  auto log = lib_log();
  auto& state = program.state;
  struct UnderWay {
    std::atomic<int>& count;
    ~UnderWay() { --count; }
  } under_way{program.stops_under_way};
  float duration_secs = static_cast<float>(samples.size()) / 16000.0f;
  settings::AppSettings settings = state.settings_copy();

  auto raw_text = transcribe::transcribe(samples, settings.model, settings.language);
  if (!raw_text) {
    hide_overlay_later(program, generation);
    return std::unexpected(raw_text.error());
  }
  std::string final_text = *raw_text;

  if (settings.ollama_enabled && !raw_text->empty()) {
    send_overlay_state_of(program, generation, "cleaning");
    auto cleaned = ollama::clean_text(state.ollama_base_url, *raw_text, settings.ollama_model,
                                      settings.language, settings.tone_filter);
    if (cleaned) {
      if (log->should_log(spdlog::level::info))
        log->info("Textbereinigung: '{}' -> '{}'", support::preview_bytes(*raw_text, 30),
                  support::preview_bytes(*cleaned, 30));
      final_text = *cleaned;
    } else {
      log->warn("Textbereinigung fehlgeschlagen, verwende Rohtext: {}", cleaned.error());
    }
  }

  std::optional<std::string> cleaned_entry;
  if (final_text != *raw_text) cleaned_entry = final_text;
  if (auto r = history::add_entry(*raw_text, cleaned_entry, settings.model, duration_secs); !r)
    log->warn("Verlauf konnte nicht gespeichert werden: {}", r.error());

  send_overlay_state_of(program, generation, "done");
  hide_overlay_later(program, generation);

  auto pasted = clipboard::paste_text(final_text, settings.auto_paste);
  if (!pasted) return std::unexpected(pasted.error());
  // The answer stays the text; the page learns first whether it landed anywhere but the
  // clipboard. Both go through the main loop in this order.
  program.app->emit_to(caller, "dictation-pasted", support::Json(*pasted));
  return support::Json(final_text);
}

std::string audio_device(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.current_settings.audio_device;
}

std::string chosen_model(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.current_settings.model;
}

}  // namespace

std::uint8_t level_step(float level) {
  if (std::isnan(level)) return 0;
  float clamped = std::min(std::max(level, 0.0f), 1.0f);
  return static_cast<std::uint8_t>(std::round(clamped * 10.0f));
}

void start_recording(Program& program, Reply reply) {
  lib_log()->info("Aufnahme gestartet");
  queue_step(program, "start_recording", std::move(reply), [&program](const Reply& reply) {
    auto& app = *program.app;
    auto& state = program.state;
    // Without the model file the stop could only fail after the user has spoken.
    if (auto found = transcribe::find_model(chosen_model(state)); !found) return reply(std::unexpected(found.error()));
    state.recording_flag->store(true);
    auto generation = ++program.overlay_generation;
    show_overlay(app, state);
    auto started = audio::start_recording(state.capture, audio_device(state));
    bool active = state.capture_active();
    if (!started) {
      // Refused because a recording runs: that overlay is its own. Otherwise nothing records,
      // and the overlay must not go on saying so.
      if (!active) hide_overlay_later(program, generation);
      return reply(std::unexpected(started.error()));
    }
    if (active) monitor_audio_level(&app, state.recording_flag);
    reply(nullptr);
  });
}

void stop_recording(Program& program, Reply reply) {
  lib_log()->info("Aufnahme gestoppt");
  queue_step(program, "stop_recording", std::move(reply), [&program](const Reply& reply) {
    auto& app = *program.app;
    auto& state = program.state;
    auto generation = program.overlay_generation.load();
    // A stop that finds nothing recording while another stop works leaves that stop's overlay
    // alone: no state of its own, no hide.
    bool bystander = !state.capture_active() && program.stops_under_way.load() > 0;
    state.recording_flag->store(false);
    if (!bystander) send_overlay_state(app, "transcribing");
    auto samples = audio::stop_recording(state.capture);
    if (!samples) {
      if (!bystander) hide_overlay_later(program, generation);
      return reply(std::unexpected(samples.error()));
    }
    ++program.stops_under_way;
    auto finish = [&program, reply, generation, samples = std::move(*samples)] {
      reply(run_guarded("stop_recording", [&] { return finish_dictation(program, samples, generation, reply.caller); }));
    };
    // Without a worker the dictation still ends, at the cost of holding up the next step.
    bool spawned;
    try {
      spawned = support::spawn_interactive(finish).has_value();
    } catch (...) {
      --program.stops_under_way;  // nothing of this stop runs on
      throw;
    }
    if (!spawned) finish();
  });
}

void cancel_recording(Program& program, Reply reply) {
  lib_log()->info("Aufnahme abgebrochen");
  queue_step(program, "cancel_recording", std::move(reply), [&program](const Reply& reply) {
    auto& state = program.state;
    state.recording_flag->store(false);
    (void)audio::stop_recording(state.capture);
    hide_overlay(*program.app);
    reply(nullptr);
  });
}

}  // namespace murrelix::app
