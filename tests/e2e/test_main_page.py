"""The main window's page in the real program: start-up, the footer's shortcut, a whole
dictation from the microphone button and from the global shortcut while the window is hidden,
and the two colour themes."""

import subprocess
import threading
import time
import unittest

import harness
import pages

from pages import PageTest

# Combinations nothing else on the private display uses.
HOTKEY = "ctrl+alt+shift+f8"
XDOTOOL_KEYS = "ctrl+alt+shift+F8"
SHOWN_HOTKEY = "super+alt+k"


class MainPageTest(PageTest):

    def test_page_mounts_with_the_stored_hotkey(self):
        p = self.start(hotkey=SHOWN_HOTKEY)
        self.assertEqual(p.text(".app-header .app-version"), "v1.0")
        self.assertEqual(p.text(".app-header .app-brand"), "by tarnvolde")
        self.assertEqual(p.text(".app-footer kbd.hotkey-badge"), SHOWN_HOTKEY)
        self.assertEqual(p.s.execute("return document.querySelector('.mic-button').className"),
                         "mic-button status-idle")
        self.assertEqual(p.text(".mic-label"), "Aufnahme starten")
        self.assertEqual(p.count(".recording-area .btn"), 0)
        self.assertEqual(p.count(".settings-panel .tabs .tab"), 7)
        self.assertEqual(p.store("store.settings.hotkey"), SHOWN_HOTKEY)
        self.assertIn(p.s.execute("return document.documentElement.getAttribute('data-theme')"), ("light", "dark"))

    def test_microphone_button_runs_a_whole_dictation(self):
        self.home.install_model()
        p = self.start()
        self.speech.play()
        p.click(".mic-button")
        p.wait_store("store.recordingState === 'recording'")
        self.assertEqual(p.text(".mic-label"), "Aufnahme läuft...")
        self.assertEqual(p.text(".recording-area .btn.btn-danger"), "Abbrechen")
        self.assertTrue(p.s.execute("return document.querySelector('.mic-button').classList.contains('status-recording')"))
        # The page counts the seconds; the whole speech goes in.
        p.wait_store("store.recordingDuration >= 1", timeout=30)
        self.speech.wait()
        p.wait_store("store.recordingDuration >= 2", timeout=30)
        p.click(".mic-button")
        p.wait_toast("Text wurde eingefügt", timeout=60)
        self.assertEqual(p.store("store.recordingState"), "done")
        self.assertEqual(p.text(".mic-label"), "Fertig! Text wurde eingefügt.")
        self.assertEqual([t for t in p.toasts() if t[1] == "Text wurde eingefügt"],
                         [["toast-success", "Text wurde eingefügt"]])

        history = self.home.history()
        self.assertEqual(len(history["entries"]), 1)
        entry = history["entries"][0]
        self.assertEqual(entry["model"], "base")
        self.assertGreater(entry["duration_secs"], 1.5)
        self.assertEqual(self.home.paste_calls(), "key --clearmodifiers ctrl+v\n")
        if entry["raw_text"]:
            self.assertEqual(pages.clipboard(self.d), entry["raw_text"])
        # Back to idle by itself a few seconds later.
        p.wait_store("store.recordingState === 'idle'", timeout=30)
        self.assertEqual(p.text(".mic-label"), "Aufnahme starten")

    def test_shortcut_reaches_the_store_while_the_window_is_hidden(self):
        self.home.install_model()
        p = self.start(hotkey=HOTKEY)
        wid = self.hide_main_window()

        def key():
            self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)

        self.assertEqual(p.dictate(self.speech, start=key, stop=key), "done")
        p.wait_toast("Text wurde eingefügt")
        self.assertEqual(len(self.home.history()["entries"]), 1)
        self.assertNotEqual(harness.window_info(self.d, wid)["map_state"], "IsViewable")

    def test_recording_limit_holds_while_the_window_is_hidden(self):
        # A start needs the chosen model's file.
        self.home.install_model()
        p = self.start(hotkey=HOTKEY, max_duration_secs=12)
        # Each state change of the store with the page's own clock.
        p.store("""(() => {
            let last = store.recordingState;
            window.__states = [];
            store.$subscribe(() => {
                if (store.recordingState !== last) {
                    last = store.recordingState;
                    window.__states.push([last, performance.now()]);
                }
            }, {flush: 'sync'});
            // A tenth-of-a-second timer of its own: its spacing shows whether WebKit slows them.
            window.__ticks = [];
            setInterval(() => window.__ticks.push(performance.now()), 100);
            window.__hiddenAt = null;
            document.addEventListener('visibilitychange', () => {
                if (document.visibilityState === 'hidden') window.__hiddenAt = performance.now();
            });
            return true;
        })()""")
        self.hide_main_window()
        # WebKit begins to slow a hidden page's timers some seconds after the page learnt that it
        # is hidden; the page's own clock tells when that time has passed.
        p.s.wait_for("return window.__hiddenAt !== null && performance.now() - window.__hiddenAt >= 8000",
                     timeout=60, interval=0.5)
        self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)
        states = p.s.wait_for("return window.__states.some(s => s[0] === 'transcribing') ? window.__states : null",
                              timeout=40)
        began = next(t for s, t in states if s == "recording")
        ended = next(t for s, t in states if s == "transcribing")
        self.assertGreaterEqual((ended - began) / 1000, 12.0, states)
        # A slowed page ticks once a second or less often, a busy machine only delays some ticks:
        # the usual spacing of the page's own timer during the recording tells the two apart.
        ticks = p.s.execute("return window.__ticks.filter(t => t >= arguments[0] && t <= arguments[1])", began, ended)
        gaps = sorted(b - a for a, b in zip(ticks, ticks[1:]))
        self.assertGreater(len(gaps), 10, ticks)
        self.assertLess(gaps[len(gaps) // 2], 500, gaps)
        self.assertLessEqual((ended - began) / 1000, 30.0, states)

    def test_focus_stays_with_the_users_window_through_a_dictation(self):
        # Without a window manager nothing could take the focus; openbox gives it to what maps.
        self.home.install_model()
        p = self.start(hotkey=HOTKEY)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.d.env, **quiet)
        editor = subprocess.Popen(["xmessage", "-title", "Fokusziel", "Hier wird geschrieben"], env=self.d.env, **quiet)
        try:
            harness.wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.d.run(["xprop", "-root"]).stdout,
                               what="openbox")
            self.hide_main_window()
            target = harness.wait_until(lambda: self.d.run(["xdotool", "search", "--name", "^Fokusziel$"]).stdout.split(),
                                        what="the user's window")[0]
            self.d.run(["xdotool", "windowactivate", "--sync", target])
            active = lambda: self.d.run(["xdotool", "getactivewindow"]).stdout.strip()
            harness.wait_until(lambda: active() == target, what="the user's window to have the focus")

            seen, sampling = [], threading.Event()

            def sample():
                while not sampling.is_set():
                    seen.append(active())
                    time.sleep(0.1)
            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                def key():
                    self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)
                self.assertEqual(p.dictate(self.speech, start=key, stop=key), "done")
                # The overlay hides 1.5 s after "done"; the focus stays through that too.
                overlay = pages.overlay_window(self.d)
                harness.wait_until(lambda: harness.window_info(self.d, overlay)["map_state"] != "IsViewable",
                                   timeout=30, what="the overlay to hide")
            finally:
                sampling.set()
                sampler.join()
            self.assertGreater(len(seen), 20)
            self.assertEqual(set(seen), {target})
            self.assertEqual(len(self.home.history()["entries"]), 1)
        finally:
            for proc in (editor, wm):
                proc.terminate()
                proc.wait(5)

    def hide_main_window(self):
        wid = pages.main_window(self.d)
        xlib = harness.Xlib(self.d.display)
        try:
            xlib.close_request(wid)
        finally:
            xlib.close()
        harness.wait_until(lambda: harness.window_info(self.d, wid)["map_state"] != "IsViewable",
                           what="the main window to hide")
        return wid

    def test_switching_data_theme_recolours_the_page(self):
        p = self.start(theme="light")
        p.s.wait_for("return document.documentElement.getAttribute('data-theme') === 'light'")
        probe = """const pick = (css, prop) => getComputedStyle(document.querySelector(css))[prop];
            return [pick('.app', 'backgroundColor'), pick('.mic-label', 'color'),
                    pick('.tabs', 'backgroundColor'), pick('.app-footer', 'borderTopColor')];"""
        light = p.s.execute(probe)
        p.s.execute("document.documentElement.setAttribute('data-theme', 'dark')")
        dark = p.s.execute(probe)
        for name, a, b in zip(("page", "label", "tab bar", "footer line"), light, dark):
            self.assertNotEqual(a, b, name)
        p.s.execute("document.documentElement.setAttribute('data-theme', 'light')")
        self.assertEqual(p.s.execute(probe), light)
        # The store's theme setting drives the attribute.
        p.store("store.settings.theme = 'dark'")
        p.s.wait_for("return document.documentElement.getAttribute('data-theme') === 'dark'")
        self.assertEqual(p.s.execute(probe), dark)

    def test_page_arrives_with_its_first_screen(self):
        p = self.start(theme="light")
        # As served, before any script: the first screen the application then mounts over.
        served = p.s.execute_async("""const done = arguments[0];
            fetch(location.href).then((r) => r.text()).then((html) => {
              const page = new DOMParser().parseFromString(html, 'text/html');
              const count = (css) => page.querySelectorAll('#app ' + css).length;
              done([count('.app > .app-header'), count('.mic-button.status-idle svg'),
                    page.querySelector('#app .mic-label')?.textContent, count('.settings-panel .tabs .tab'),
                    count('.app-footer kbd.hotkey-badge')]);
            }).catch((e) => done(String(e)));""")
        self.assertEqual(served, [1, 1, "Aufnahme starten", 7, 1])
        # It stays out of layout until the page script has its font and theme.
        shown = "return getComputedStyle(document.getElementById('app')).display"
        self.assertTrue(p.s.execute("return document.documentElement.classList.contains('ready')"))
        self.assertNotEqual(p.s.execute(shown), "none")
        self.assertEqual(p.s.execute("document.documentElement.classList.remove('ready'); " + shown), "none")
        p.s.execute("document.documentElement.classList.add('ready')")

if __name__ == "__main__":
    harness.main()
