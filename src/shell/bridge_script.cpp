#include "shell/bridge_script.hpp"

#include "support/json.hpp"

namespace murrelix::shell {

namespace {

// Injected at document start into the top frame of the program's own pages. The token stays
// inside this closure, so a frame of another origin cannot forge calls even though the message
// handler is visible to every frame.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== '@SCHEME@:' || window.__murrelixInternals) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers['@CHANNEL@'];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var token = @TOKEN@;
  var label = @LABEL@;
  var callbacks = new Map();
  var nextId = 1;

  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // Calls waiting for their answer, by number. A quick answer comes back as the reply to the
  // message; a slow one later through settle(), which only the program can call: it needs the
  // token.
  var pending = new Map();
  var nextCall = 1;

  function finish(id, r) {
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (r && r.ok) entry.resolve(r.value);
    else entry.reject(r ? r.error : 'Ungültige Antwort');
  }

  // Replies, late answers and events all come as JSON text.
  function parse(json) {
    if (typeof json !== 'string') return null;
    try {
      return JSON.parse(json);
    } catch (e) {
      return null;
    }
  }

  function settle(key, id, json) {
    if (key === token) finish(id, parse(json));
  }

  function invoke(cmd, args) {
    var id = nextCall++;
    var message;
    try {
      message = JSON.stringify({ token: token, id: id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      post(message).then(function (reply) {
        var r = parse(reply);
        if (!r || !r.pending) finish(id, r);
      }, function (e) {
        if (pending.delete(id)) reject(text(e));
      });
    });
  }

  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) { callbacks.delete(id); }

  // Called by the program with the ids of this page's listeners for one event.
  function dispatch(ids, json) {
    var event = parse(json);
    if (!event) return;
    for (var i = 0; i < ids.length; i++) {
      var entry = callbacks.get(ids[i]);
      if (!entry) continue;
      if (entry.once) callbacks.delete(ids[i]);
      try {
        entry.fn({ event: event.event, id: ids[i], payload: event.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function unlisten(event, eventId) {
    callbacks.delete(eventId);
    return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
  }

  function listen(event, fn, options) {
    var target = options && options.target !== undefined ? options.target : null;
    var id = transformCallback(fn, false);
    return invoke('plugin:event|listen', { event: event, target: target, handler: id }).then(
      function (eventId) { return function () { return unlisten(event, eventId); }; },
      function (e) { callbacks.delete(id); throw e; });
  }

  function once(event, fn, options) {
    var stop = null;
    var fired = false;
    return listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (stop) stop();
      fn(e);
    }, options).then(function (u) { stop = u; if (fired) u(); return u; });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload })
      .then(function () {});
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to',
      { target: target, event: event, payload: payload === undefined ? null : payload }).then(function () {});
  }

  function open(url) {
    return invoke('plugin:shell|open', { path: String(url) }).then(function () {});
  }

  var notification = Object.freeze({
    isPermissionGranted: function () { return invoke('plugin:notification|is_permission_granted', {}); },
    requestPermission: function () { return invoke('plugin:notification|request_permission', {}); },
    sendNotification: function (options) {
      if (typeof options === 'string') options = { title: options };
      return invoke('plugin:notification|notify', { options: options || {} }).then(function () {});
    }
  });

  var internals = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    dispatch: dispatch,
    settle: settle,
    metadata: Object.freeze({ currentWindow: Object.freeze({ label: label }) })
  });
  Object.defineProperty(window, '__murrelixInternals', { value: internals });

  if (@GLOBAL@) {
    var api = Object.freeze({
      core: Object.freeze({ invoke: invoke, transformCallback: transformCallback }),
      event: Object.freeze({ listen: listen, once: once, unlisten: unlisten, emit: emit, emitTo: emitTo }),
      shell: Object.freeze({ open: open }),
      notification: notification,
      window: Object.freeze({ label: label })
    });
    Object.defineProperty(window, 'murrelix', { value: api });
  }
})();
)JS";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

}  // namespace

std::string bridge_script(std::string_view scheme, std::string_view channel, std::string_view token,
                          std::string_view label, bool global_object) {
  std::string s(kScript);
  replace_all(s, "@SCHEME@", scheme);
  replace_all(s, "@CHANNEL@", channel);
  replace_all(s, "@TOKEN@", support::to_compact(support::Json(std::string(token))));
  replace_all(s, "@LABEL@", support::to_compact(support::Json(std::string(label))));
  replace_all(s, "@GLOBAL@", global_object ? "true" : "false");
  return s;
}

}  // namespace murrelix::shell
