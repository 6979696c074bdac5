#pragma once
// Helpers for tests that run inside the GTK main loop: pump the loop until a condition holds,
// and run an async JavaScript function body in a web view, returning its result as JSON.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace murrelix::testing {

inline bool pump_until(const std::function<bool()>& pred, double seconds = 15) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Dispatches what the loop has ready until nothing is left: whatever the calls so far queued
// for the main loop has run.
inline void pump_pending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

inline void pump_for(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, seconds + 1);
}

// The body may `await`; a thrown error comes back as its message.
inline std::expected<nlohmann::ordered_json, std::string> js(WebKitWebView* view, const std::string& body,
                                                             double seconds = 60) {
  struct State {
    bool done = false;
    std::expected<nlohmann::ordered_json, std::string> result = std::unexpected(std::string("timeout"));
  };
  auto* state = new State;  // leaked on time-out: the callback may still come
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* st = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          st->result = std::unexpected(std::string(error->message));
          g_error_free(error);
        } else {
          if (jsc_value_is_undefined(value)) {
            st->result = nlohmann::ordered_json();
          } else {
            gchar* text = jsc_value_to_json(value, 0);
            st->result = nlohmann::ordered_json::parse(text ? text : "null");
            g_free(text);
          }
          g_object_unref(value);
        }
        st->done = true;
      },
      state);
  if (!pump_until([&] { return state->done; }, seconds)) return std::unexpected(std::string("timeout"));
  auto result = std::move(state->result);
  delete state;
  return result;
}

}  // namespace murrelix::testing
