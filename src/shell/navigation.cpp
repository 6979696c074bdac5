// What a window may load (the program's own pages only) and links handed to the desktop.
#include "shell/application_impl.hpp"

namespace murrelix::shell {

// Runs when a page asks for a new view, such as a link with a new-window target or window.open:
// the request's URI goes to the desktop through open_external, and returning nullptr tells WebKit
// that no view is created, so nothing opens inside the program.
GtkWidget* Application::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) w->app->open_external(uri);
  return nullptr;
}

gboolean Application::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // Response decisions, about whether a fetched resource is shown, keep WebKit's default by
  // returning FALSE; only navigations and new-window requests are filtered here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  // Only a navigation action can be used: its URI must begin with kScheme followed by ":", or
  // equal start_url exactly when foreign_start is set.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Not even about:blank: it would blank the window until the program restarts.
    bool allowed = target.starts_with(std::string(kScheme) + ":") || (w->foreign_start && target == w->start_url);
    if (allowed) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Away from the program's pages: never inside the window; links go to the desktop.
  webkit_policy_decision_ignore(decision);
  // After ignoring, only new-window requests and clicked links go to the desktop; other kinds of
  // navigation away are simply dropped, and TRUE marks the decision as handled.
  auto kind = webkit_navigation_action_get_navigation_type(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    w->app->open_external(std::string(target));
  return TRUE;
}

// A link that is refused or fails to launch is only logged at debug level, so the page sees no
// error.
void Application::Impl::open_external(const std::string& url) {
  if (auto opened = self->open_link(url); !opened) log()->debug("{}", opened.error());
}

std::expected<void, std::string> Application::open_link(const std::string& url) {
  assert_main_thread();
  auto& d = *impl_;
  // The rule from ctx.link_open_rule is compiled on first use and kept in link_rule; a rule that
  // fails to compile is not stored, so every later call tries again and fails the same way.
  if (!d.link_rule) {
    GError* error = nullptr;
    d.link_rule.reset(g_regex_new(d.ctx.link_open_rule.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, &error));
    if (!d.link_rule) {
      std::string text = fmt::format("Ungültige Link-Regel: {}", error ? error->message : "");
      g_clear_error(&error);
      return std::unexpected(text);
    }
  }
  // The URL must be valid UTF-8 and match the rule; g_regex_match accepts a match anywhere in the
  // URL unless the rule itself anchors with ^ and $.
  if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr) ||
      !g_regex_match(d.link_rule.get(), url.c_str(), G_REGEX_MATCH_DEFAULT, nullptr))
    return std::unexpected(fmt::format("Dieser Link darf nicht geöffnet werden: {}", url));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = fmt::format("Link konnte nicht geöffnet werden: {}", error ? error->message : url);
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace murrelix::shell
