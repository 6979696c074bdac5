#include "app/overlay.hpp"

#include "app/placement.hpp"

namespace murrelix::app {

void show_overlay(shell::Application& app, AppState& state) {
  // Window lookups and monitor queries belong to the main thread: one post does them and the
  // window changes (position, show, keep-above, in this order); nothing waits for it.
  shell::post_to_main([&app, &state] {
    auto* w = app.window("overlay");
    if (!w) return;
    std::int32_t index = state.settings_copy().overlay_monitor;
    if (app.window("main")) {
      if (auto pos = overlay_position(app.monitors(), index)) w->set_position_logical(pos->x, pos->y);
    }
    w->show();
    w->set_always_on_top(true);
  });
  // Queued right behind the post above, so it keeps its place among the states a stop sends
  // later. Only the overlay's page listens for it: without that window nobody hears it.
  app.emit_to("overlay", "overlay-state", support::Json("recording"));
}

void hide_overlay(shell::Application& app) {
  shell::post_to_main([&app] {
    if (auto* w = app.window("overlay")) w->hide();
  });
}

}  // namespace murrelix::app
