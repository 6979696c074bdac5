"""What the main page says about a dictation is what the program did: "copied" when no paste
tool sent the chord, whichever way the dictation was started and stopped; a start without the
chosen model's file refused at once; the shortcut pressed while the shortcut field captures
records nothing."""

import os
import re

import harness
import pages
from pages import PageTest

# A combination nothing else on the private display uses.
HOTKEY = "ctrl+alt+shift+f9"
XDOTOOL_KEYS = "ctrl+alt+shift+F9"

PASTED = ("Fertig! Text wurde eingefügt.", "Text wurde eingefügt")
COPIED = ("Fertig! Text wurde kopiert.", "Text in die Zwischenablage kopiert")
MISSING = "Modell 'base' nicht gefunden. Bitte zuerst herunterladen."

# Every text the state label shows and every toast the store adds from now on, in order.
OBSERVE = f"""const store = {pages.STORE};
    window.__said = [];
    if (!window.__observing) {{
      window.__observing = true;
      const say = (kind, text) => window.__said.push([kind, text.trim()]);
      const label = document.querySelector('.mic-label');
      new MutationObserver(() => say('label', label.textContent))
        .observe(label, {{childList: true, subtree: true, characterData: true}});
      let seen = new Set(store.toasts.map((t) => t.id));
      store.$subscribe(() => {{
        for (const t of store.toasts) if (!seen.has(t.id)) {{ seen.add(t.id); say('toast', t.message); }}
      }}, {{flush: 'sync'}});
    }}
    return true;"""

# The overlay page's events from now on.
OVERLAY_LISTEN = """const done = arguments[0];
    window.__overlay = [];
    Promise.all(['overlay-state', 'audio-level'].map((name) =>
      window.murrelix.event.listen(name, (e) => window.__overlay.push([name, e.payload]))))
      .then(() => done(true));"""

TOGGLES = """const done = arguments[0];
    window.__toggles = 0;
    window.murrelix.event.listen('toggle-recording', () => window.__toggles++).then(() => done(true));"""


class RecordingFeedback(PageTest):

    def setUp(self):
        super().setUp()
        self.log_path = os.path.join(self.d.tmp, "program.log")
        self.log_start = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0

    def tearDown(self):
        self.paste_tools({})
        pages.Home(self.d)  # the recording stand-in again, for the next test
        super().tearDown()

    def paste_tools(self, codes):
        """Stand-in paste tools that log their call and exit with these codes; the others absent
        (no ydotool is installed, and the stand-in xdotool comes first on the path)."""
        for name in ("ydotool", "xdotool"):
            path = os.path.join(self.home.bin, name)
            if os.path.exists(path):
                os.remove(path)
        for name, code in codes.items():
            path = os.path.join(self.home.bin, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{self.home.paste_log}"\necho kaputt >&2\nexit {code}\n')
            os.chmod(path, 0o755)

    def program_log(self):
        """What this test's program has logged so far."""
        with open(self.log_path, "rb") as f:
            f.seek(self.log_start)
            return f.read().decode(errors="replace")

    def test_the_page_says_copied_unless_a_tool_sent_the_chord(self):
        self.home.install_model()
        p = self.start(hotkey=HOTKEY)
        bus = harness.bus_name_of(self.d, p.pid)

        def button():
            p.click(".mic-button")

        def shortcut():
            self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)

        def tray():
            harness.click_tray_item(self.d, bus, "Aufnahme starten")

        # paste tools and their exit codes, how the dictation is started and stopped, what the page says
        cases = [
            ({"ydotool": 1, "xdotool": 1}, button, COPIED),
            ({"xdotool": 3}, shortcut, COPIED),
            ({"ydotool": 2, "xdotool": 1}, tray, COPIED),
            ({"xdotool": 0}, shortcut, PASTED),
            ({"ydotool": 1, "xdotool": 1}, shortcut, COPIED),
        ]
        for codes, way, (label, toast) in cases:
            with self.subTest(tools=codes, way=way.__name__):
                p.wait_store("store.recordingState === 'idle'", timeout=30)
                self.paste_tools(codes)
                p.s.execute(OBSERVE)
                self.assertEqual(p.dictate(self.speech, start=way, stop=way), "done", p.log_tail())
                p.s.wait_for("return window.__said.some(s => s[0] === 'toast' && s[1] === arguments[0])",
                             toast, timeout=30)
                said = p.s.execute("return window.__said")
                self.assertIn(["label", label], said)
                self.assertEqual([t for kind, t in said if kind == "toast"], [toast])
                untrue = PASTED[0] if label == COPIED[0] else COPIED[0]
                self.assertNotIn(["label", untrue], said)
                # The text is on the clipboard either way, and each tool that is there was tried
                # (xdotool only when ydotool failed).
                entries = self.home.history()["entries"]
                if entries[0]["raw_text"]:
                    self.assertEqual(pages.clipboard(self.d), entries[0]["raw_text"])
                self.assertEqual(len(self.home.paste_calls().splitlines()), len(codes))
                os.remove(self.home.paste_log)

    def test_a_start_without_the_model_file_fails_at_once_and_the_page_stays_idle(self):
        p = self.start(hotkey=HOTKEY)
        p.app.page("/overlay.html").execute_async(OVERLAY_LISTEN)
        p.app.page("/index.html")
        p.s.execute(OBSERVE)
        # the way the start is asked for
        cases = [
            ("button", lambda: p.click(".mic-button")),
            ("shortcut", lambda: self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)),
        ]
        for number, (way, start) in enumerate(cases, 1):
            with self.subTest(way=way):
                start()
                p.s.wait_for("return window.__said.filter(s => s[0] === 'toast').length >= arguments[0]",
                             number, timeout=30)
                self.assertEqual([t for kind, t in p.s.execute("return window.__said") if kind == "toast"],
                                 [MISSING] * number)
                self.assertEqual(p.toasts()[-1], ["toast-error", MISSING])
                self.assertEqual(p.store("store.recordingState"), "idle")
                self.assertEqual(p.text(".mic-label"), "Aufnahme starten")
                self.assertEqual(p.count(".recording-area .btn"), 0)
                self.assertEqual(p.s.invoke("is_recording"), {"ok": False})
        log = self.program_log()
        self.assertEqual(len(re.findall(r"murrelix_lib\] Aufnahme gestartet$", log, re.M)), 2, p.log_tail())
        for opened in ("Setze Eingabegerät", "Mikrofon:", "Audio-Aufnahme gestartet"):
            self.assertNotIn(opened, log)
        # The overlay was neither shown nor sent anything.
        self.assertEqual(p.app.page("/overlay.html").execute("return window.__overlay"), [])
        p.app.page("/index.html")

    def test_the_shortcut_pressed_while_the_field_captures_records_nothing(self):
        self.home.install_model()
        p = self.start(hotkey=HOTKEY)
        p.tab("general")
        p.s.execute_async(TOGGLES)
        p.click(".hotkey-capture")
        capturing = "return document.querySelector('.hotkey-capture')?.classList.contains('capturing') ?? false"
        p.s.wait_for(capturing)
        self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)
        p.s.wait_for("return window.__toggles === 1", timeout=30)
        # A call through the program after the event: a start the event had caused would be sent by now.
        self.assertEqual(p.s.invoke("is_recording"), {"ok": False})
        self.assertEqual(p.store("store.recordingState"), "idle")
        self.assertTrue(p.s.execute(capturing), "the grab's focus change does not end the capture")
        self.assertNotRegex(self.program_log(), r"(?m)murrelix_lib\] Aufnahme gestartet$")

        # Leaving the tab ends the capture; the shortcut records again.
        p.tab("about")
        p.tab("general")
        self.assertFalse(p.s.execute(capturing))
        self.assertEqual(p.text(".hotkey-capture"), HOTKEY)
        self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)
        p.wait_store("store.recordingState === 'recording'", timeout=30)
        p.click(".recording-area .btn-danger")
        p.wait_store("store.recordingState === 'idle'")
        self.assertEqual(self.home.settings().get("hotkey"), HOTKEY)


if __name__ == "__main__":
    harness.main()
