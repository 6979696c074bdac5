// Events from the program to the pages' listeners.
#include "shell/application_impl.hpp"

namespace murrelix::shell {

// Main thread: hands one event to the listeners it concerns (target nothing: every listener).
void Application::Impl::deliver(const std::optional<std::string>& target, const std::string& event,
                                const support::Json& payload) {
  std::string record = support::to_compact(support::Json{{"event", event}, {"payload", payload}});
  for (auto& w : windows) {
    if (!w->alive) continue;
    support::Json ids = support::Json::array();
    for (const auto& l : w->listeners) {
      if (l.event != event) continue;
      if (target && l.target && *l.target != *target) continue;
      ids.push_back(l.id);
    }
    if (ids.empty()) continue;
    w->evaluate(fmt::format("window.__murrelixInternals&&window.__murrelixInternals.dispatch({},{})",
                            support::to_compact(ids), support::to_compact(support::Json(record))));
  }
}

void Application::emit(std::string_view event, const support::Json& payload) {
  post_to_main([d = impl_.get(), event = std::string(event), payload] { d->deliver(std::nullopt, event, payload); });
}

void Application::emit_to(std::string_view label, std::string_view event, const support::Json& payload) {
  post_to_main([d = impl_.get(), label = std::string(label), event = std::string(event), payload] {
    d->deliver(label, event, payload);
  });
}

}  // namespace murrelix::shell
