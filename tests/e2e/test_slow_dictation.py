"""A dictation whose recognition takes well over the time WebKit keeps an idle script context:
ended by the real shortcut, it delivers its text and the program lives on."""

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


if __name__ == "__main__":
    harness.main()
