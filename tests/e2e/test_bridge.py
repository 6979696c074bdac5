"""Both pages of the real program, driven through WebKitWebDriver: application commands,
"plugin:" commands and the grant, foreign pages, asset serving, the monitor list and the
overlay's real show."""

import http.server
import json
import threading
import unittest

import harness
from harness import Desktop, Driven, wait_until

SETTINGS = ('{"model":"base","language":"de","hotkey":"ctrl+space","ui_language":"de","theme":"system",'
            '"max_duration_secs":300,"auto_paste":true,"ollama_enabled":false,"ollama_model":"llama3.2",'
            '"tone_filter":false,"audio_device":"","overlay_monitor":-1}')

# Calls window.murrelix.core.invoke and reports the reply as compact JSON text, so key order counts.
INVOKE_TEXT = """const [name, args, done] = arguments;
window.murrelix.core.invoke(name, args ?? undefined).then(
  v => done({ok: JSON.stringify(v === undefined ? null : v)}),
  e => done({error: e}));"""


class ForeignPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>fremd</title><p>fremd</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Desktop()
        cls.app = Driven(cls.d)
        cls.s = cls.app.session

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.d.close()

    def on(self, page):
        return self.app.page(page)

    def invoke_text(self, name, args=None):
        return self.s.execute_async(INVOKE_TEXT, name, args)

    def test_get_settings_from_both_pages(self):
        for page in ("/index.html", "/overlay.html"):
            self.on(page)
            self.assertEqual(self.invoke_text("get_settings"), {"ok": SETTINGS}, page)

    def test_unknown_and_case_variant_commands(self):
        for page in ("/index.html", "/overlay.html"):
            self.on(page)
            for name in ("no_such_command", "Get_settings", "GET_SETTINGS", "get-settings", "getSettings"):
                self.assertEqual(self.s.invoke(name), {"error": f"Command {name} not found"}, name)

    def test_argument_errors_name_command_and_key(self):
        self.on("/index.html")
        cases = [("save_settings", {}, "newSettings"),
                 ("save_settings", {"newSettings": {"max_duration_secs": "lang"}}, "newSettings"),
                 ("save_dictionary", {"dict": {"words": 3}}, "dict"),
                 ("delete_history_entry", {}, "id"),
                 ("delete_history_entry", {"id": -1}, "id"),
                 ("delete_history_entry", {"id": "1"}, "id")]
        for name, args, key in cases:
            reply = self.s.invoke(name, args)
            self.assertIn("error", reply, (name, args))
            self.assertIn(name, reply["error"])
            self.assertIn(key, reply["error"])
        # Nothing ran: the settings are unchanged.
        self.assertEqual(self.invoke_text("get_settings"), {"ok": SETTINGS})
        self.assertEqual(self.s.invoke("delete_history_entry", {"id": 7}), {"ok": None})

    def test_plugin_commands_follow_the_grant(self):
        for page in ("/index.html", "/overlay.html"):
            self.on(page)
            listen = self.s.invoke("plugin:event|listen", {"event": "probe", "target": None, "handler": 99999})
            self.assertIn("ok", listen, page)
            self.assertIsInstance(listen["ok"], int)
            for name in ("plugin:shell|execute", "plugin:shell|spawn", "plugin:window|set_always_on_top",
                         "plugin:global-shortcut|unregister_all"):
                self.assertEqual(self.s.invoke(name, {}), {"error": f"Command {name} not allowed by ACL"}, page)

    def test_events_reach_listeners_of_both_pages(self):
        for page in ("/index.html", "/overlay.html"):
            self.on(page)
            self.s.execute_async("""const done = arguments[0];
                window.__probe = [];
                window.murrelix.event.listen('probe-event', e => window.__probe.push(e)).then(() => done(true));""")
        self.on("/index.html")
        self.assertEqual(self.s.invoke("plugin:event|emit", {"event": "probe-event", "payload": {"n": 1}}),
                         {"ok": None})
        for page in ("/index.html", "/overlay.html"):
            self.on(page)
            got = self.s.wait_for("return window.__probe.length ? window.__probe : null")
            self.assertEqual([(e["event"], e["payload"]) for e in got], [("probe-event", {"n": 1})], page)

    def test_foreign_pages_get_no_bridge(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignPage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            self.on("/index.html")
            url = f"http://127.0.0.1:{server.server_address[1]}/"
            self.s.execute("""
                for (const [id, attr, value] of [['foreign', 'src', arguments[0]],
                                                  ['inline', 'srcdoc', '<p>inline</p>'],
                                                  ['marker', 'src', new URL('/favicon.png', location.href).href]]) {
                  const f = document.createElement('iframe');
                  if (id === 'marker') f.onload = () => { f.dataset.loaded = '1'; };
                  f.id = id; f.setAttribute(attr, value); document.body.appendChild(f);
                }""", url)
            # Neither frame may load (the program refuses both); a frame of the program's own,
            # added after them, loads once their navigations have had their answers.
            self.s.wait_for("return document.getElementById('marker').dataset.loaded === '1'", timeout=30)
            for frame_id in ("foreign", "inline"):
                self.on("/index.html")
                self.s.switch_to_frame(self.s.find("#" + frame_id))
                self.assertEqual(self.s.execute(
                    "return [typeof window.murrelix, typeof window.__murrelixInternals]"),
                    ["undefined", "undefined"], frame_id)
                self.s.switch_to_frame(None)
            # The top frame cannot be navigated away from the program's pages.
            self.on("/index.html")
            # The navigation starts from the task queued first; WebDriver's next command waits
            # until the navigation it started has been decided.
            self.s.execute_async("const [url, done] = arguments; location.href = url; setTimeout(() => done(true), 0);",
                                 url)
            self.assertTrue(self.s.url().startswith("murrelix:"), self.s.url())
            self.assertTrue(self.s.execute("return !!window.murrelix"))
        finally:
            self.on("/index.html")
            self.s.execute("for (const id of ['foreign', 'inline', 'marker']) document.getElementById(id)?.remove()")
            server.shutdown()
            server.server_close()

    def test_asset_requests(self):
        self.on("/index.html")
        fetched = self.s.execute_async("""const done = arguments[0];
            const paths = ['/', '/index.html', '/overlay', '/overlay.html', '/%6Fverlay.html', '/overlay/',
                           '/settings', '/Overlay.html', '/favicon.png'];
            Promise.all(paths.map(p => fetch(p).then(async r => [p, r.status, await r.text()])))
              .then(done, e => done(String(e)));""")
        self.assertIsInstance(fetched, list, fetched)
        by_path = {p: (status, text) for p, status, text in fetched}
        self.assertTrue(all(status == 200 for status, _ in by_path.values()), by_path.keys())
        start, overlay = by_path["/index.html"][1], by_path["/overlay.html"][1]
        self.assertIn('id="app"', start)
        self.assertNotEqual(start, overlay)
        for path, body in (("/", start), ("/overlay", overlay), ("/%6Fverlay.html", overlay), ("/overlay/", overlay),
                           ("/settings", start), ("/Overlay.html", start)):
            self.assertEqual(by_path[path][1], body, path)
        self.assertTrue(by_path["/favicon.png"][1].startswith("\ufffdPNG"))
        # The type the web view gave each document, as a frame loads it.
        types = self.s.execute_async("""const done = arguments[0];
            const paths = ['/favicon.png', '/overlay', '/settings'];
            Promise.all(paths.map(p => new Promise(resolve => {
              const f = document.createElement('iframe');
              f.onload = () => { resolve([p, f.contentDocument.contentType]); f.remove(); };
              f.src = p; document.body.appendChild(f);
            }))).then(done);""")
        self.assertEqual(dict(types), {"/favicon.png": "image/png", "/overlay": "text/html", "/settings": "text/html"})

    def test_platform_and_monitors(self):
        self.on("/overlay.html")
        self.assertEqual(self.invoke_text("get_platform"), {"ok": '"linux"'})
        reply = self.invoke_text("list_monitors")
        monitors = json.loads(reply["ok"])
        self.assertEqual(len(monitors), 1)
        self.assertEqual(list(monitors[0]), ["height", "id", "name", "width", "x", "y"])
        m = monitors[0]
        self.assertEqual((m["id"], m["width"], m["height"], m["x"], m["y"]), (0, 1920, 1080, 0, 0))
        self.assertIsInstance(m["name"], str)
        self.assertIn(self.invoke_text("detect_system_theme")["ok"], ('"dark"', '"light"'))

    def test_overlay_shows_at_bottom_centre_without_focus(self):
        self.on("/overlay.html")
        self.s.execute_async("""const done = arguments[0];
            window.__states = [];
            window.murrelix.event.listen('overlay-state', e => window.__states.push(e.payload)).then(() => done(1));""")
        self.on("/index.html")
        self.d.place_model()  # a start needs the chosen model's file
        started = self.s.invoke("start_recording")
        if started.get("error") == "Command start_recording not found":
            self.skipTest("recording commands not built in")
        self.assertEqual(started, {"ok": None})
        try:
            pid = harness.program_pid(self.d)
            wid = harness.find_window(self.d, pid, lambda w: self.is_overlay(w), what="the overlay window")
            info = wait_until(lambda: (lambda i: i if i["map_state"] == "IsViewable" else None)(
                harness.window_info(self.d, wid)), what="the overlay to show")
            self.assertEqual((info["x"], info["y"], info["width"], info["height"]), (770, 956, 380, 100))
            self.assertEqual(info["depth"], 32)
            props = harness.window_props(self.d, wid)
            self.assertRegex(props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE")
            self.assertRegex(props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_SKIP_TASKBAR")
            self.assertIn("Client accepts input or input focus: False", props)
            self.assertRegex(props, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0")
            focus = self.d.run(["xdotool", "getwindowfocus"]).stdout.strip()
            self.assertNotEqual(focus, str(wid))
            self.on("/overlay.html")
            self.assertEqual(self.s.wait_for("return window.__states.length ? window.__states : null"),
                             ["recording"])
        finally:
            self.on("/index.html")
            self.assertEqual(self.s.invoke("cancel_recording"), {"ok": None})
        wait_until(lambda: harness.window_info(self.d, wid)["map_state"] != "IsViewable",
                   what="the overlay to hide")

    def is_overlay(self, wid):
        info = harness.window_info(self.d, wid)
        return info["width"] == 380 and info["height"] == 100


if __name__ == "__main__":
    harness.main()
