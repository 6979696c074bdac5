#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "app/commands.hpp"
#include "app/handlers.hpp"
#include "app/program.hpp"
#include "app/shortcuts.hpp"
#include "config/assets.hpp"
#include "config/context.hpp"
#include "shell/app.hpp"
#include "stores/settings.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/uptime.hpp"

namespace murrelix::app {
namespace {

constexpr int kFatalStatus = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  config::AssetSource assets;
  std::optional<shell::Context> context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = config::build_context(std::move(job->assets));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

[[noreturn]] void end_process(int status) {
  std::fflush(stderr);
  std::fflush(stdout);
  // Workers and the hotkey thread may still run; nothing of the program needs tearing down.
  std::_Exit(status);
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
shell::Context make_context() {
  ContextJob job{config::embedded_assets(), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", support::os_error_text(err).c_str());
    end_process(kFatalStatus);
  }
  pthread_setname_np(thread, "generated-ctx");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    end_process(kFatalStatus);
  }
  return std::move(*job.context);
}

}  // namespace

int run(int argc, char** argv) {
  support::init_logging();
  support::startup_mark("Programm läuft");

  // A broken settings file gives the defaults silently; it stays as it is until the next save.
  auto loaded = settings::load_from_disk();
  // Lives until the process ends; tasks and the hotkey thread may use it to the last moment.
  auto* program = new Program(loaded ? std::move(*loaded) : settings::AppSettings{});
  program->state.early_theme.start();
  support::startup_mark("Einstellungen geladen");

  shell::Application app(make_context());
  support::startup_mark("Kontext erstellt");
  program->app = &app;
  program->shortcuts = std::make_unique<ShellShortcuts>(app);  // the grabs stay as long as the process
  app.on_second_instance([](std::vector<std::string>, std::string) {});
  app.on_setup([program](shell::Application& a) { return setup_app(a, *program); });
  app.on_command([program](shell::Call call) { return dispatch(*program, std::move(call)); });
  app.on_window_event([&app](std::string_view label, shell::WindowEvent event) {
    return hide_on_close(app, label, event);
  });

  auto status = app.run(argc, argv);
  if (!status) {
    std::fprintf(stderr, "Fehler beim Starten der Anwendung: %s\n", status.error().c_str());
    end_process(kFatalStatus);
  }
  end_process(*status);
}

}  // namespace murrelix::app
