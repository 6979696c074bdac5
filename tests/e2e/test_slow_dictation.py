"""A dictation whose recognition takes well over the time WebKit keeps an idle script context:
ended by the real shortcut, it delivers its text and the program lives on; quit from the tray
while it recognises, the program ends at once with status 0."""

import os
import shutil
import sys
import time
import unittest

import harness
import pages
from pages import PageTest

HOTKEY = "ctrl+alt+shift+f9"
XDOTOOL_KEYS = "ctrl+alt+shift+F9"
SLOW_SECS = 15


def slow_model():
    """The generated model with a large encoder, built next to the small one."""
    path = os.path.join(os.path.dirname(harness.binary()), "tests", "fixtures", "ggml-slow.bin")
    if not os.path.exists(path):
        raise unittest.SkipTest(f"generated slow model missing: {path}")
    return path


class SlowRecognition(PageTest):
    def test_dictation_recognised_slowly_survives_and_delivers_its_text(self):
        models = os.path.join(self.home.data_dir, "models")
        os.makedirs(models, exist_ok=True)
        shutil.copyfile(slow_model(), os.path.join(models, "ggml-base.bin"))
        p = self.start(hotkey=HOTKEY)

        def key():
            self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)

        self.speech.play()
        key()
        p.wait_store("store.recordingState === 'recording'")
        harness.wait_until(lambda: p.store("store.recordingDuration") >= 2, timeout=20, what="two seconds of speech")
        key()
        stopped = time.monotonic()
        self.speech.wait()
        p.wait_store("store.recordingState === 'done' || store.recordingState === 'error'", timeout=600)
        took = time.monotonic() - stopped
        print(f"the dictation's recognition took {took:.1f} s", file=sys.stderr)
        self.assertEqual(p.store("store.recordingState"), "done", p.log_tail())
        self.assertGreater(took, SLOW_SECS, "the recognition was too quick to show anything")
        p.wait_toast("Text wurde eingefügt")
        entries = self.home.history()["entries"]
        self.assertEqual(len(entries), 1)
        self.assertEqual(self.home.paste_calls(), "key --clearmodifiers ctrl+v\n")
        if entries[0]["raw_text"]:
            self.assertEqual(pages.clipboard(self.d), entries[0]["raw_text"])
        # Still there: the page's calls are answered, the tray menu is on the bus, and the
        # shortcut starts the next dictation.
        self.assertEqual(p.s.invoke("is_recording"), {"ok": False})
        self.assertTrue(harness.bus_name_of(self.d, p.pid))
        key()
        p.wait_store("store.recordingState === 'recording'")
        self.assertEqual(p.s.invoke("cancel_recording"), {"ok": None})


class QuitDuringRecognition(unittest.TestCase):
    """The program started directly, so that its exit status is the test's to see."""

    def setUp(self):
        self.d = harness.Desktop()
        self.home = pages.Home(self.d)
        self.speech = pages.Speech(self.d.tmp)
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.stop()
        self.d.close()

    def test_quit_from_tray_while_recognising_ends_at_once_with_status_zero(self):
        models = os.path.join(self.home.data_dir, "models")
        os.makedirs(models, exist_ok=True)
        shutil.copyfile(slow_model(), os.path.join(models, "ggml-base.bin"))
        p = self.program = harness.Program(self.d, dict(self.home.env, MURRELIX_LOG="debug"))
        bus = harness.bus_name_of(self.d, p.proc.pid)
        harness.wait_until(lambda: "Seite main hört auf toggle-recording\n" in p.stderr(), timeout=60,
                           what="the main page to listen for the toggle")
        self.speech.play()
        harness.click_tray_item(self.d, bus, "Aufnahme starten")
        harness.wait_until(lambda: "Aufnahme gestartet" in p.stderr(), timeout=120, what="the recording")
        self.speech.wait()
        harness.click_tray_item(self.d, bus, "Aufnahme starten")
        harness.wait_until(lambda: "Transkribiere " in p.stderr(), timeout=120, what="the recognition to start")
        # whisper.cpp's last line before it computes: the model is loaded, its state made.
        harness.wait_until(lambda: "compute buffer (decode)" in p.stderr(), timeout=300, what="the model to load")
        # The recognition computes: the program's CPU time climbs by two seconds.
        begun = harness.cpu_ticks(p.proc.pid)
        harness.wait_until(lambda: harness.cpu_ticks(p.proc.pid) - begun >= 2 * os.sysconf("SC_CLK_TCK"), timeout=120,
                           what="the recognition's CPU time")
        self.assertNotIn("Transkription abgeschlossen", p.stderr())
        quit_at = time.monotonic()
        harness.click_tray_item(self.d, bus, "Beenden")
        status = p.wait(30)
        took = time.monotonic() - quit_at
        err = p.stderr()
        print(f"the program ended {took:.1f} s after the quit", file=sys.stderr)
        self.assertEqual(status, 0, err[-3000:])
        self.assertIn("App wird beendet", err)
        # Ended during the recognition, not after it.
        self.assertNotIn("Transkription abgeschlossen", err)
        for report in ("Sanitizer", "runtime error", "terminate called", "Aborted", "Segmentation"):
            self.assertNotIn(report, err, err[-3000:])


if __name__ == "__main__":
    harness.main()
