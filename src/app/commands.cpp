#include "app/commands.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "app/queries.hpp"
#include "app/recording.hpp"
#include "audio/audio.hpp"
#include "ollama/ollama.hpp"
#include "stores/dictionary.hpp"
#include "stores/history.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "transcribe/transcribe.hpp"

namespace murrelix::app {

using support::Json;

std::expected<void, std::string> save_settings(AppState& state, ShortcutRegistry& shortcuts,
                                               settings::AppSettings new_settings) {
  const std::string new_hotkey = new_settings.hotkey;
  {
    // Held across the write, so a task reading the settings waits for the file.
    std::lock_guard lock(state.settings_mutex);
    state.current_settings = std::move(new_settings);
    if (auto saved = settings::save_to_disk(state.current_settings); !saved) return saved;
  }
  if (!shortcuts.bound_to(new_hotkey) && shortcuts.rebind(new_hotkey))
    support::logger(support::target::lib)->info("Hotkey geändert auf: {}", new_hotkey);
  return {};
}

namespace {

// Download, Pull: a task that may run for minutes, on a lane of its own kind. Capture: a
// recording command, called on the main thread as the call arrives; it queues its own steps and
// answers later.
enum class Runs { Main, Task, Download, Pull, Capture };

using Result = std::expected<Json, std::string>;
using Body = Result (*)(Program& program, const Json& args, std::string_view command);
using CaptureBody = void (*)(Program& program, Reply reply);

struct Command {
  std::string_view name;
  Runs runs;
  Body body = nullptr;
  CaptureBody capture = nullptr;  // instead of the body, for Runs::Capture
};

// Reads one JSON argument; the errors name the command and the key.
template <typename Reader>
auto argument(const Json& args, std::string_view command, std::string_view key, Reader read)
    -> std::expected<typename std::invoke_result_t<Reader, const Json&>::value_type, std::string> {
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) return std::unexpected(shell::argument_missing(command, key));
  auto value = read(*it);
  if (!value) return std::unexpected(shell::argument_invalid(command, key, value.error()));
  return value;
}

Result null_or_error(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

auto read_settings = [](const Json& v) { return settings::from_json(v); };
auto read_dictionary = [](const Json& v) { return dictionary::from_json(v); };
auto read_id = [](const Json& v) { return support::read_u64(v); };
[[maybe_unused]] auto read_model_name = [](const Json& v) { return support::read_string(v); };

// Events of a transfer go to every window.
auto emit_all(const Program& program) {
  return [app = program.app](std::string_view event, const Json& payload) {
    if (app) app->emit(event, payload);
  };
}

// One line per command: name, where it runs, body.
const std::array kCommands = std::to_array<Command>({
    {"get_settings", Runs::Main,
     [](Program& program, const Json&, std::string_view) -> Result {
       return settings::to_json(program.state.settings_copy());
     }},
    {"save_settings", Runs::Main,
     [](Program& program, const Json& args, std::string_view cmd) -> Result {
       auto s = argument(args, cmd, "newSettings", read_settings);
       if (!s) return std::unexpected(s.error());
       return null_or_error(save_settings(program.state, *program.shortcuts, std::move(*s)));
     }},
    {"get_dictionary", Runs::Main,
     [](Program&, const Json&, std::string_view) -> Result { return dictionary::to_json(dictionary::load()); }},
    {"save_dictionary", Runs::Main,
     [](Program&, const Json& args, std::string_view cmd) -> Result {
       auto d = argument(args, cmd, "dict", read_dictionary);
       if (!d) return std::unexpected(d.error());
       return null_or_error(dictionary::save(*d));
     }},
    {"get_history", Runs::Main,
     [](Program&, const Json&, std::string_view) -> Result { return history::to_json(history::load()); }},
    {"delete_history_entry", Runs::Main,
     [](Program&, const Json& args, std::string_view cmd) -> Result {
       auto id = argument(args, cmd, "id", read_id);
       if (!id) return std::unexpected(id.error());
       return null_or_error(history::delete_entry(*id));
     }},
    {"clear_history", Runs::Main,
     [](Program&, const Json&, std::string_view) -> Result { return null_or_error(history::save(history::History{})); }},
    // These three wait for child processes (date, gsettings, pactl); on the main thread they
    // would keep the window from drawing while the page starts.
    {"get_stats", Runs::Task, [](Program&, const Json&, std::string_view) -> Result { return get_stats(); }},
    {"is_recording", Runs::Main,
     [](Program& program, const Json&, std::string_view) -> Result { return is_recording(program.state); }},
    {"list_monitors", Runs::Main,
     [](Program& program, const Json&, std::string_view) -> Result {
       return program.app ? list_monitors(*program.app) : Json::array();
     }},
    {"get_platform", Runs::Main, [](Program&, const Json&, std::string_view) -> Result { return get_platform(); }},
    {"detect_system_theme", Runs::Task,
     [](Program& program, const Json&, std::string_view) -> Result {
       if (auto early = program.state.early_theme.take()) return *early;
       return detect_system_theme();
     }},
    {"list_audio_devices", Runs::Task,
     [](Program&, const Json&, std::string_view) -> Result { return audio::to_json(audio::list_input_devices()); }},
    {"delete_model", Runs::Main,
     [](Program&, const Json& args, std::string_view cmd) -> Result {
       auto name = argument(args, cmd, "modelName", read_model_name);
       if (!name) return std::unexpected(name.error());
       return null_or_error(transcribe::delete_model(*name));
     }},
    {"get_model_status", Runs::Task,
     [](Program& program, const Json&, std::string_view) -> Result {
       return transcribe::to_json(transcribe::get_model_status(program.state.settings_copy().model));
     }},
    {"download_model", Runs::Download,
     [](Program& program, const Json& args, std::string_view cmd) -> Result {
       auto name = argument(args, cmd, "modelName", read_model_name);
       if (!name) return std::unexpected(name.error());
       return null_or_error(transcribe::download_model(*name, emit_all(program)));
     }},
    {"start_recording", Runs::Capture, nullptr, start_recording},
    {"stop_recording", Runs::Capture, nullptr, stop_recording},
    {"cancel_recording", Runs::Capture, nullptr, cancel_recording},
    {"check_ollama_status", Runs::Task,
     [](Program& program, const Json&, std::string_view) -> Result {
       return ollama::check_ollama_status(program.state.ollama_base_url);
     }},
    {"pull_ollama_model", Runs::Pull,
     [](Program& program, const Json& args, std::string_view cmd) -> Result {
       auto name = argument(args, cmd, "modelName", read_model_name);
       if (!name) return std::unexpected(name.error());
       return ollama::pull_ollama_model(program.state.ollama_base_url, *name, emit_all(program));
     }},
    {"delete_ollama_model", Runs::Task,
     [](Program& program, const Json& args, std::string_view cmd) -> Result {
       auto name = argument(args, cmd, "modelName", read_model_name);
       if (!name) return std::unexpected(name.error());
       return ollama::delete_ollama_model(program.state.ollama_base_url, *name);
     }},
});

// A pull that waits for the ones before it says so, so that a page seeing no progress knows why.
void pull_waiting(const Program& program, const Json& args) {
  auto it = args.is_object() ? args.find("modelName") : args.end();
  if (it == args.end() || !it->is_string()) return;  // answered with the argument error when it runs
  support::logger(support::target::ollama)
      ->info("Ollama-Modell {} wartet, bis ein anderer Download endet", it->get<std::string>());
  emit_all(program)("ollama-pull-waiting", *it);
}

void answer(const shell::Call& call, Result result) {
  if (result)
    call.resolve(std::move(*result));
  else
    call.reject(std::move(result.error()));
}

}  // namespace

Result run_guarded(std::string_view command, const std::function<Result()>& body) {
  try {
    return body();
  } catch (...) {
    std::string text = support::current_exception_text();
    support::logger(support::target::lib)->error("Befehl {} mit Fehler abgebrochen: {}", command, text);
    return std::unexpected(fmt::format("Befehl {} mit Fehler abgebrochen: {}", command, text));
  }
}

bool dispatch(Program& program, shell::Call call) {
  auto it = std::ranges::find(kCommands, std::string_view(call.name), &Command::name);
  if (it == kCommands.end()) return false;
  auto run_body = [command = &*it](Program& program, const Json& args) {
    return run_guarded(command->name, [&] { return command->body(program, args, command->name); });
  };
  switch (it->runs) {
    case Runs::Main:
      answer(call, run_body(program, call.args));
      break;
    case Runs::Capture:
      it->capture(program, Reply{call.window_label, [call](Result result) { answer(call, std::move(result)); }});
      break;
    case Runs::Task:
    case Runs::Download:
    case Runs::Pull: {
      // Nothing waits for or cancels the task; it answers the call when it ends. Downloads and
      // pulls have lanes of their own, so a transfer of half an hour holds up neither a
      // dictation nor the questions the page waits for, and pulls never hold up a download.
      auto job = [&program, run_body, call] { answer(call, run_body(program, call.args)); };
      std::expected<void, std::string> spawned;
      if (it->runs == Runs::Download)
        spawned = support::spawn_download(std::move(job));
      else if (it->runs == Runs::Pull)
        spawned = support::spawn_pull(std::move(job), [&program, &call] { pull_waiting(program, call.args); });
      else
        spawned = support::spawn(std::move(job));
      if (!spawned) call.reject(spawned.error());
      break;
    }
  }
  return true;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

}  // namespace murrelix::app
