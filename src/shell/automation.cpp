// WebDriver automation: the program's windows as browsing contexts.
#include <cstdio>

#include "shell/application_impl.hpp"

namespace murrelix::shell {

void Application::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* d = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, d->ctx.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(d->ctx.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), d);
}

// WebDriver asks for a browsing context: hand out the program's windows in their order.
WebKitWebView* Application::Impl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* d = static_cast<Impl*>(data);
  std::vector<WindowImpl*> alive;
  for (auto& w : d->windows)
    if (w->alive) alive.push_back(w.get());
  if (alive.empty()) return nullptr;
  WindowImpl* w = alive[d->automation_next++ % alive.size()];
  return w->view;
}

}  // namespace murrelix::shell
