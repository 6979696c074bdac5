#include "app/recording.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <set>

#include "app/overlay.hpp"
#include "audio/audio.hpp"
#include "clipboard/clipboard.hpp"
#include "ollama/ollama.hpp"
#include "stores/history.hpp"
#include "support/log.hpp"
#include "transcribe/transcribe.hpp"
#include "tray_icons/tray_icons.hpp"

namespace murrelix::app {
namespace {

constexpr auto kLevelPeriod = std::chrono::milliseconds(50);
constexpr auto kHideDelay = std::chrono::milliseconds(1500);

// Turns of the capture steps, served in reservation order.
class CaptureTurns {
 public:
  std::uint64_t reserve() { return next_.fetch_add(1); }

  class Held {
   public:
    Held(CaptureTurns& turns, std::uint64_t turn) : turns_(turns) {
      std::unique_lock lock(turns_.mutex_);
      turns_.cv_.wait(lock, [&] { return turns_.serving_ == turn; });
    }
    ~Held() {
      {
        std::lock_guard lock(turns_.mutex_);
        turns_.advance_locked();
      }
      turns_.cv_.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    CaptureTurns& turns_;
  };

 public:
  // A turn whose command never ran; it is passed over, or later ones would wait for ever.
  void abandon(std::uint64_t turn) {
    {
      std::lock_guard lock(mutex_);
      if (serving_ == turn) advance_locked();
      else abandoned_.insert(turn);
    }
    cv_.notify_all();
  }

 private:
  void advance_locked() {
    ++serving_;
    while (abandoned_.erase(serving_)) ++serving_;
  }

  std::atomic<std::uint64_t> next_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

CaptureTurns capture_turns;

// Bumped by every start: a delayed hide from an earlier dictation must not hide a newer one.
std::atomic<std::uint64_t> overlay_generation{0};

// Stops past their capture turn with samples in hand: the overlay is theirs until they end.
std::atomic<int> stops_under_way{0};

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

// `generation` is read inside the caller's capture turn: a start that takes the next turn has
// bumped it by the time this hide runs, and its overlay stays.
// A main-loop timer, not a sleeping thread. The test runs on the main thread, where the start's
// show is queued after its bump: either the hide comes first and the show follows, or it sees the bump.
void hide_overlay_later(shell::Application* app, std::uint64_t generation) {
  shell::post_to_main_after(kHideDelay, [app, generation] {
    if (overlay_generation.load() == generation) hide_overlay(*app);
  });
}

// The stop's later states belong to its own dictation; once a newer start has shown its
// overlay they would tell that recording something untrue. Tested on the main thread as above.
void send_overlay_state_of(shell::Application& app, std::uint64_t generation, const char* state) {
  shell::post_to_main([&app, generation, state] {
    if (overlay_generation.load() == generation) send_overlay_state(app, state);
  });
}

}  // namespace

std::uint64_t reserve_capture_turn() { return capture_turns.reserve(); }
void abandon_capture_turn(std::uint64_t turn) { capture_turns.abandon(turn); }

std::uint8_t level_step(float level) {
  if (std::isnan(level)) return 0;
  float clamped = std::min(std::max(level, 0.0f), 1.0f);
  return static_cast<std::uint8_t>(std::round(clamped * 10.0f));
}

std::expected<support::Json, std::string> start_recording(shell::Application& app, AppState& state,
                                                          std::uint64_t turn) {
  lib_log()->info("Aufnahme gestartet");
  CaptureTurns::Held serial(capture_turns, turn);
  state.recording_flag->store(true);
  auto generation = ++overlay_generation;
  show_overlay(app);
  auto started = audio::start_recording(state);
  bool active;
  {
    std::lock_guard lock(state.capture_mutex);
    active = state.capture_active;
  }
  if (!started) {
    // Refused because a recording runs: that overlay is its own. Otherwise nothing records, and
    // the overlay must not go on saying so.
    if (!active) hide_overlay_later(&app, generation);
    return std::unexpected(started.error());
  }
  if (active) {
    monitor_audio_level(&app, state.recording_flag);
  }
  return nullptr;
}

std::expected<support::Json, std::string> stop_recording(shell::Application& app, AppState& state,
                                                         std::uint64_t turn) {
  auto log = lib_log();
  log->info("Aufnahme gestoppt");
  std::expected<std::vector<float>, std::string> samples;
  std::uint64_t generation;
  // A stop that finds nothing recording while another stop works leaves that stop's overlay
  // alone: no state of its own, no hide.
  bool bystander;
  {
    CaptureTurns::Held serial(capture_turns, turn);
    generation = overlay_generation.load();
    bool capturing;
    {
      std::lock_guard lock(state.capture_mutex);
      capturing = state.capture_active;
    }
    bystander = !capturing && stops_under_way.load() > 0;
    state.recording_flag->store(false);
    if (!bystander) send_overlay_state(app, "transcribing");
    samples = audio::stop_recording(state);
    if (samples) ++stops_under_way;
  }
  if (!samples) {
    if (!bystander) hide_overlay_later(&app, generation);
    return std::unexpected(samples.error());
  }
  struct UnderWay {
    ~UnderWay() { --stops_under_way; }
  } under_way;
  float duration_secs = static_cast<float>(samples->size()) / 16000.0f;
  settings::AppSettings settings = state.settings_copy();

  auto raw_text = transcribe::transcribe(*samples, settings.model, settings.language);
  if (!raw_text) {
    hide_overlay_later(&app, generation);
    return std::unexpected(raw_text.error());
  }
  std::string final_text = *raw_text;

  if (settings.ollama_enabled && !raw_text->empty()) {
    send_overlay_state_of(app, generation, "cleaning");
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

  send_overlay_state_of(app, generation, "done");
  hide_overlay_later(&app, generation);

  if (auto r = clipboard::paste_text(final_text, settings.auto_paste); !r) return std::unexpected(r.error());
  return support::Json(final_text);
}

std::expected<support::Json, std::string> cancel_recording(shell::Application& app, AppState& state,
                                                           std::uint64_t turn) {
  lib_log()->info("Aufnahme abgebrochen");
  {
    CaptureTurns::Held serial(capture_turns, turn);
    state.recording_flag->store(false);
    (void)audio::stop_recording(state);
  }
  hide_overlay(app);
  return nullptr;
}

}  // namespace murrelix::app
