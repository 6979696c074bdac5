#include "app/overlay.hpp"

#include "app/placement.hpp"

namespace murrelix::app {

void show_overlay(shell::Application& app, AppState& state) {
  // Window lookups and monitor queries belong to the main thread; the answer is awaited.
  struct Plan {
    bool has_overlay = false;
    std::optional<LogicalPoint> position;
  };
  Plan plan = shell::run_on_main([&app, &state] {
    Plan p;
    if (!app.window("overlay")) return p;
    p.has_overlay = true;
    std::int32_t index = state.settings_copy().overlay_monitor;
    if (app.window("main")) {
      auto monitors = app.monitors();
      p.position = overlay_position(monitors, index);
    }
    return p;
  });
  if (!plan.has_overlay) return;

  // Position, show and keep-above are queued in this order, without waiting for them.
  shell::post_to_main([&app, pos = plan.position] {
    auto* w = app.window("overlay");
    if (!w) return;
    if (pos) w->set_position_logical(pos->x, pos->y);
    w->show();
    w->set_always_on_top(true);
  });
  app.emit_to("overlay", "overlay-state", support::Json("recording"));
}

void hide_overlay(shell::Application& app) {
  shell::post_to_main([&app] {
    if (auto* w = app.window("overlay")) w->hide();
  });
}

}  // namespace murrelix::app
