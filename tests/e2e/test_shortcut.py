"""The global shortcut and the tray's "Aufnahme starten" reach both pages as
"toggle-recording"; a shortcut another program holds is logged and the program runs on; what the
settings page records from real key strokes is what the program grabs."""

import os
import re
import unittest

import harness
import pages
from harness import Desktop, Driven, Program

# A combination nothing else on the private display uses.
HOTKEY = "ctrl+alt+shift+f7"
XDOTOOL_KEYS = "ctrl+alt+shift+F7"

LISTEN = """const done = arguments[0];
window.__toggles = [];
window.murrelix.event.listen('toggle-recording', e => window.__toggles.push(e)).then(() => done(true));"""


class Shortcut(unittest.TestCase):
    def setUp(self):
        self.d = Desktop()

    def tearDown(self):
        self.d.close()

    def listen_on_both(self, app):
        for page in ("/index.html", "/overlay.html"):
            app.page(page).execute_async(LISTEN)

    def toggles(self, app, page, count):
        s = app.page(page)
        return s.wait_for("return window.__toggles.length >= arguments[0] ? window.__toggles : null", count,
                          timeout=30)

    def settled_toggles(self, app, page, count):
        """The page's toggles once `count` have come and a call through the program has come
        back after them. Key events reach the program in the order they were pressed, so a key
        pressed before the last one that should not have sent an event would have sent it by then."""
        self.toggles(app, page, count)
        s = app.page(page)
        self.assertIn("ok", s.invoke("is_recording"))
        return s.execute("return window.__toggles")

    def test_shortcut_and_tray_item_send_toggle_recording(self):
        self.d.write_settings(hotkey=HOTKEY)
        app = Driven(self.d)
        try:
            self.listen_on_both(app)
            self.d.run(["xdotool", "key", XDOTOOL_KEYS])
            for page in ("/index.html", "/overlay.html"):
                got = self.toggles(app, page, 1)
                self.assertEqual([(e["event"], e["payload"]) for e in got], [("toggle-recording", None)], page)
            # Only presses count: a second key stroke after the first one's release sends the
            # second event.
            self.d.run(["xdotool", "key", XDOTOOL_KEYS])
            self.assertEqual(len(self.settled_toggles(app, "/index.html", 2)), 2)

            bus = harness.bus_name_of(self.d, harness.program_pid(self.d))
            harness.click_tray_item(self.d, bus, "Aufnahme starten")
            for page in ("/index.html", "/overlay.html"):
                self.assertEqual(len(self.toggles(app, page, 3)), 3, page)
        finally:
            app.close()

    def test_save_settings_moves_the_shortcut(self):
        self.d.write_settings(hotkey=HOTKEY)
        app = Driven(self.d, {"MURRELIX_LOG": "info"})
        try:
            self.listen_on_both(app)
            s = app.page("/overlay.html")
            settings = s.invoke("get_settings")["ok"]
            settings["hotkey"] = "ctrl+alt+shift+f8"
            self.assertEqual(s.invoke("save_settings", {"newSettings": settings}), {"ok": None})
            # The old combination sends nothing, the new one its event.
            self.d.run(["xdotool", "key", XDOTOOL_KEYS])
            self.d.run(["xdotool", "key", "ctrl+alt+shift+F8"])
            self.assertEqual(len(self.settled_toggles(app, "/overlay.html", 1)), 1)
            # The page cannot open anything but mail, telephone and web addresses.
            refused = s.invoke("plugin:shell|open", {"path": "file:///etc/passwd"})
            self.assertIn("error", refused)
        finally:
            app.close()

    def test_taken_shortcut_is_logged_and_program_runs_on(self):
        self.d.write_settings(hotkey=HOTKEY)
        holder = harness.Xlib(self.d.display)
        holder.grab_key("F7", harness.CONTROL | harness.MOD1 | harness.SHIFT)
        p = Program(self.d, {"MURRELIX_LOG": "warn"})
        try:
            harness.wait_until(lambda: "Globaler Hotkey konnte nicht registriert werden: " in p.stderr(),
                               what="the warning")
            # Runs on after the warning: its tray menu answers on the bus.
            bus = harness.bus_name_of(self.d, p.proc.pid, timeout=60)
            self.assertEqual([label for _, label in harness.tray_menu(self.d, bus)],
                             ["Aufnahme starten", "Einstellungen", "Beenden"])
            self.assertTrue(p.alive())
            warn = [line for line in p.stderr().splitlines() if "Globaler Hotkey" in line]
            self.assertEqual(len(warn), 1)
            self.assertRegex(warn[0], r"^\[\S+Z WARN  murrelix_lib\] Globaler Hotkey konnte nicht registriert "
                                      r"werden: \S")
            harness.click_tray_item(self.d, bus, "Beenden")
            self.assertEqual(p.wait(10), 0)
        finally:
            p.stop()
            holder.close()

    def test_unparsable_hotkey_falls_back_to_ctrl_alt_r(self):
        self.d.write_settings(hotkey="hyper+nichts")
        app = Driven(self.d, {"MURRELIX_LOG": "info"})
        try:
            self.listen_on_both(app)
            self.d.run(["xdotool", "key", "ctrl+alt+r"])
            self.assertEqual(len(self.toggles(app, "/overlay.html", 1)), 1)
            # A new shortcut takes the fallback's place.
            s = app.page("/overlay.html")
            settings = s.invoke("get_settings")["ok"]
            settings["hotkey"] = HOTKEY
            self.assertEqual(s.invoke("save_settings", {"newSettings": settings}), {"ok": None})
            self.d.run(["xdotool", "key", "ctrl+alt+r"])
            self.d.run(["xdotool", "key", XDOTOOL_KEYS])
            self.assertEqual(len(self.settled_toggles(app, "/overlay.html", 2)), 2)
        finally:
            app.close()

    def test_save_after_a_failed_write_grabs_the_new_shortcut(self):
        self.d.write_settings(hotkey=HOTKEY)
        app = Driven(self.d)
        try:
            self.listen_on_both(app)
            s = app.page("/overlay.html")
            settings = s.invoke("get_settings")["ok"]
            settings["hotkey"] = "ctrl+alt+shift+f8"
            # The settings folder cannot be written while a file stands in its place.
            folder = os.path.join(self.d.env["XDG_CONFIG_HOME"], "murrelix")
            os.rename(folder, folder + ".away")
            with open(folder, "w") as f:
                f.write("x")
            self.assertIn("error", s.invoke("save_settings", {"newSettings": settings}))
            os.remove(folder)
            os.rename(folder + ".away", folder)
            self.assertEqual(s.invoke("save_settings", {"newSettings": settings}), {"ok": None})
            self.d.run(["xdotool", "key", XDOTOOL_KEYS])
            self.d.run(["xdotool", "key", "ctrl+alt+shift+F8"])
            self.assertEqual(len(self.settled_toggles(app, "/overlay.html", 1)), 1)
        finally:
            app.close()

    def test_capture_field_records_real_key_strokes_and_the_program_grabs_them(self):
        # A German keymap, so that the keyboard has an ö key. Xvfb resets the keymap whenever its
        # last client leaves, so a connection of the test's own stays open until the end.
        holder = harness.Xlib(self.d.display)
        try:
            self.assertEqual(self.d.run(["setxkbmap", "-layout", "de"]).returncode, 0)
            self.capture_and_press()
        finally:
            holder.close()

    def capture_and_press(self):
        home = pages.Home(self.d)
        home.install_model()  # the grabbed shortcut's recordings need it
        home.write_settings(hotkey=HOTKEY)
        p = pages.MainPage(self.d, home.env)
        try:
            p.tab("general")
            p.s.execute_async("""const done = arguments[0]; window.__toggles = 0;
                window.murrelix.event.listen('toggle-recording', () => window.__toggles++).then(() => done(1));""")
            chords = [  # what xdotool presses (key strokes, or key-down/up steps), what the page saves
                (["key super+space"], "super+space"),
                (["keydown super", "keydown shift", "key s", "keyup shift", "keyup super"], "super+shift+s"),
                (["key ctrl+alt+r"], "ctrl+alt+r"),
                (["key ctrl+Return"], "ctrl+enter"),
                (["key ctrl+alt+odiaeresis"], "ctrl+alt+ö"),
            ]
            for steps, hotkey in chords:
                with self.subTest(hotkey=hotkey):
                    # Out of reach of the toast that the last cancel left in the corner.
                    p.s.execute("document.querySelector('.hotkey-capture').scrollIntoView({block: 'center'})")
                    p.click(".hotkey-capture")
                    p.s.wait_for("return document.querySelector('.hotkey-capture').classList.contains('capturing')")
                    for step in steps:
                        self.d.run(["xdotool", *step.split()])
                    p.wait_text(".hotkey-capture", hotkey)
                    harness.wait_until(lambda: home.settings().get("hotkey") == hotkey, timeout=30,
                                       what=f"{hotkey} in settings.json")
                    before = p.s.execute("return window.__toggles")
                    for step in steps:
                        self.d.run(["xdotool", *step.split()])
                    p.s.wait_for("return window.__toggles === arguments[0]", before + 1)
                    p.wait_store("store.recordingState === 'recording'")
                    # A bare Space is no shortcut: it reaches the page like any other key.
                    p.s.execute("window.__spaces = 0; window.addEventListener('keydown', "
                                "e => { if (e.key === ' ') window.__spaces++; }, {capture: true, once: true});")
                    self.d.run(["xdotool", "key", "space"])
                    p.s.wait_for("return window.__spaces === 1", timeout=30)
                    self.assertEqual(p.store("store.recordingState"), "recording")
                    self.assertEqual(p.s.execute("return window.__toggles"), before + 1)
                    p.click(".recording-area .btn-danger")
                    p.wait_store("store.recordingState === 'idle'")
        finally:
            p.close()

    def test_start_record_names_the_configured_text(self):
        # Also when the fallback was registered in its place; an empty text leaves nothing after the colon.
        for configured in ("hyper+nichts", ""):
            self.d.write_settings(hotkey=configured)
            p = Program(self.d, {"MURRELIX_LOG": "info"})
            try:
                harness.wait_until(lambda: "Murrelix gestartet" in p.stderr(), what="the start record")
                started = [line for line in p.stderr().splitlines() if "Murrelix gestartet" in line]
                self.assertEqual(len(started), 1)
                self.assertRegex(started[0], r"^\[\S+Z INFO  murrelix_lib\] Murrelix gestartet\. Hotkey: "
                                 + re.escape(configured) + "$")
                self.assertNotIn("Globaler Hotkey", p.stderr())
                bus = harness.bus_name_of(self.d, p.proc.pid)
                harness.click_tray_item(self.d, bus, "Beenden")
                self.assertEqual(p.wait(10), 0)
            finally:
                p.stop()


if __name__ == "__main__":
    harness.main()
