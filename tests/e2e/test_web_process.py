"""The pages' web process killed: both pages load again in a new one, and the real shortcut still
starts and stops a dictation that delivers its text, also when the kill came during the
recording; a recognition under way at the kill still ends in the history and the paste."""

import os
import shutil
import signal
import unittest

import harness
import pages
from test_slow_dictation import slow_model

HOTKEY = "ctrl+alt+shift+f10"
XDOTOOL_KEYS = "ctrl+alt+shift+F10"
MAIN_LISTENS = "Seite main hört auf toggle-recording\n"
OVERLAY_LISTENS = "Seite overlay hört auf audio-level\n"


def web_processes(pid):
    """The running web processes below the program."""
    return [p for p in harness.descendants(pid)
            if harness.comm(p).startswith("WebKitWebProc") and pages._alive(p)]


class KilledWebProcess(unittest.TestCase):
    def setUp(self):
        self.d = harness.Desktop()
        self.home = pages.Home(self.d)
        self.home.install_model()
        self.home.write_settings(hotkey=HOTKEY)
        self.speech = pages.Speech(self.d.tmp)
        self.p = harness.Program(self.d, dict(self.home.env, MURRELIX_LOG="debug"))
        self.listened(1)

    def tearDown(self):
        self.speech.wait()
        self.p.stop()
        self.d.close()

    def log(self):
        return self.p.stderr()

    def listened(self, times):
        """Both pages have set up their listeners `times` times: the main page learns the
        recording state before it listens for the shortcut."""
        harness.wait_until(lambda: self.log().count(MAIN_LISTENS) >= times and
                           self.log().count(OVERLAY_LISTENS) >= times, timeout=120,
                           what=f"both pages to listen ({times})")

    def kill_web_process(self):
        victims = harness.wait_until(lambda: web_processes(self.p.proc.pid), what="the web process")
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        harness.wait_until(lambda: not any(pages._alive(pid) for pid in victims), what="the web process to end")
        self.listened(2)
        self.assertTrue(set(web_processes(self.p.proc.pid)).isdisjoint(victims))
        self.assertIn("Webprozess", self.log())

    def key(self):
        self.assertEqual(self.d.run(["xdotool", "key", XDOTOOL_KEYS]).returncode, 0)

    def recordings(self):
        return self.log().count("murrelix_lib] Aufnahme gestartet\n")

    def recording_started(self, count=1):
        harness.wait_until(lambda: self.recordings() >= count, timeout=120, what="the recording")

    def delivered(self, timeout=180):
        """The dictation's text went into the history and was pasted."""
        harness.wait_until(lambda: (self.home.history() or {}).get("entries"), timeout=timeout,
                           what="the history entry\n" + self.log()[-3000:])
        harness.wait_until(lambda: self.home.paste_calls(), timeout=30, what="the paste")
        self.assertEqual(len(self.home.history()["entries"]), 1)
        self.assertEqual(self.home.paste_calls(), "key --clearmodifiers ctrl+v\n")
        self.assertNotIn("Aufnahme läuft bereits", self.log())
        self.assertTrue(self.p.alive())

    def test_a_dictation_after_the_kill_delivers_its_text(self):
        self.kill_web_process()
        self.speech.play()
        self.key()
        self.recording_started()
        self.speech.wait()
        self.key()
        self.delivered()

    def test_a_recording_under_way_is_stopped_by_the_next_toggle(self):
        self.speech.play()
        self.key()
        self.recording_started()
        self.kill_web_process()
        self.speech.wait()
        self.key()
        self.delivered()

    def test_a_recognition_under_way_finishes_and_the_next_dictation_starts(self):
        # A recognition slow enough to be killed in.
        shutil.copyfile(slow_model(), os.path.join(self.home.data_dir, "models", "ggml-base.bin"))
        self.speech.play()
        self.key()
        self.recording_started()
        self.speech.wait()
        self.key()
        harness.wait_until(lambda: "Transkribiere " in self.log(), timeout=120, what="the recognition")
        self.assertNotIn("Transkription abgeschlossen", self.log(), "the recognition ended before the kill")
        self.kill_web_process()
        self.delivered(timeout=600)
        self.key()
        self.recording_started(2)


if __name__ == "__main__":
    harness.main()
