"""The main window without a mouse: real key presses (xdotool on the private display) move the
focus through the page, which shows where it is, open a tab, flip a switch and run a dictation."""

import harness
import pages
from pages import PageTest

# What the focused element shows: its outline, its border and the palette's accent colour in the
# same notation.
FOCUS_LOOK = """const e = document.activeElement, s = getComputedStyle(e);
    const probe = document.createElement('span');
    probe.style.color = 'var(--accent)';
    document.body.appendChild(probe);
    const accent = getComputedStyle(probe).color;
    probe.remove();
    return {tag: e.tagName.toLowerCase(), cls: e.className, role: e.getAttribute('role'),
            outline: s.outlineStyle, outlineWidth: parseFloat(s.outlineWidth), outlineColor: s.outlineColor,
            border: s.borderTopColor, accent: accent};"""


class Keyboard(PageTest):

    def setUp(self):
        super().setUp()
        self.stops = []

    def focus_window(self, p):
        wid = pages.main_window(self.d)
        self.d.run(["xdotool", "windowfocus", "--sync", str(wid)])
        # Every focus change from here on is counted, to wait on it after each key press.
        p.s.execute("window.__focusChanges = 0;"
                    "document.addEventListener('focusin', () => window.__focusChanges++, true);")

    def key(self, p, name):
        self.assertEqual(self.d.run(["xdotool", "key", name]).returncode, 0)

    def tab_to(self, p, css, limit=40):
        """Presses Tab until the element `css` has the focus; records what each stop looks like."""
        for _ in range(limit):
            before = p.s.execute("return window.__focusChanges")
            self.key(p, "Tab")
            p.s.wait_for("return window.__focusChanges > arguments[0]", before, timeout=10)
            # The controls' transitions fade the ring in.
            p.s.execute_async("""const done = arguments[0];
                Promise.all(document.activeElement.getAnimations().map(a => a.finished)).then(() => done(1), () => done(0));""")
            self.stops.append(p.s.execute(FOCUS_LOOK))
            if p.s.execute("return document.activeElement.matches(arguments[0])", css):
                return
        self.fail(f"{limit} presses of Tab never reached {css}: {[s['cls'] for s in self.stops]}")

    def open_general_tab(self, p):
        """The tab list is one stop; the right arrow goes from the dashboard to the next tab."""
        self.tab_to(p, '.tabs .tab[aria-selected="true"][data-tab="dashboard"]')
        self.key(p, "Right")
        p.s.wait_for("return document.activeElement.matches('.tabs .tab.active[data-tab=\"general\"]')")
        self.assertEqual(p.s.execute("return document.activeElement.getAttribute('aria-selected')"), "true")

    def assertFocusShown(self):
        """Every stop the keyboard reached shows it: a ring in the accent colour, or the accent
        border of a text field or select."""
        self.assertTrue(self.stops)
        for stop in self.stops:
            with self.subTest(stop=f"{stop['tag']}.{stop['cls']}"):
                if stop["tag"] in ("input", "select"):
                    self.assertEqual(stop["border"], stop["accent"], stop)
                else:
                    self.assertEqual(stop["outline"], "solid", stop)
                    self.assertGreaterEqual(stop["outlineWidth"], 2, stop)
                    self.assertEqual(stop["outlineColor"], stop["accent"], stop)

    def test_tab_and_space_flip_auto_paste_and_save_it(self):
        p = self.start()
        self.focus_window(p)
        self.open_general_tab(p)
        self.tab_to(p, ".toggle")
        switch = "document.activeElement"
        self.assertEqual(p.s.execute(f"return {switch}.getAttribute('role')"), "switch")
        self.assertEqual(p.s.execute(f"return {switch}.getAttribute('aria-checked')"), "true")
        self.assertEqual(p.s.execute(f"return document.getElementById({switch}.getAttribute('aria-labelledby'))"
                                     ".textContent"), "Automatisch einfügen")

        self.key(p, "space")
        self.stored("auto_paste", False)
        self.assertEqual(p.s.execute(f"return {switch}.getAttribute('aria-checked')"), "false")
        self.assertFalse(p.s.execute(f"return {switch}.classList.contains('active')"))
        self.key(p, "Return")
        self.stored("auto_paste", True)
        self.assertEqual(p.s.execute(f"return {switch}.getAttribute('aria-checked')"), "true")

        # On to the duration field, and the stops on the way show the focus.
        self.tab_to(p, 'input[type="number"]')
        self.assertFocusShown()
        self.assertIn("hotkey-capture", [s["cls"].split()[0] for s in self.stops])

    def test_shortcut_field_starts_capturing_on_enter(self):
        p = self.start(hotkey="ctrl+alt+shift+f9")
        self.focus_window(p)
        self.open_general_tab(p)
        self.tab_to(p, ".hotkey-capture")
        self.key(p, "Return")
        p.wait_text(".hotkey-capture", "Tastenkombination drücken...")
        self.key(p, "ctrl+alt+shift+F10")
        p.wait_text(".hotkey-capture", "ctrl+alt+shift+f10")
        self.stored("hotkey", "ctrl+alt+shift+f10")
        self.assertFocusShown()

    def test_a_dictation_from_the_keyboard_without_auto_paste(self):
        self.home.install_model()
        p = self.start(auto_paste=False)
        self.focus_window(p)
        self.tab_to(p, ".mic-button")
        self.assertEqual(p.s.execute("return document.activeElement.getAttribute('aria-label')"), "Aufnahme starten")
        self.speech.play()
        self.key(p, "space")
        p.wait_store("store.recordingState === 'recording'")
        p.s.wait_for("return document.activeElement.getAttribute('aria-label') === 'Aufnahme stoppen'")
        p.wait_store("store.recordingDuration >= 2", timeout=20)
        self.key(p, "space")
        self.speech.wait()
        p.wait_store("store.recordingState === 'done' || store.recordingState === 'error'", timeout=60)
        self.assertEqual(p.store("store.recordingState"), "done")
        # Nothing was pasted, and the window says so.
        self.assertEqual(p.text(".mic-label"), "Fertig! Text wurde kopiert.")
        p.wait_toast("Text in die Zwischenablage kopiert")
        self.assertEqual(self.home.paste_calls(), "")
        self.assertFocusShown()


if __name__ == "__main__":
    harness.main()
