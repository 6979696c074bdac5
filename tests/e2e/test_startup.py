"""The real program on a private display and bus: windows, single instance, tray menu, close
requests, exit status and standard error."""

import fcntl
import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import Desktop, Program, wait_until


def viewable(d, wid):
    return harness.window_info(d, wid)["map_state"] == "IsViewable"


class Startup(unittest.TestCase):
    def setUp(self):
        self.d = Desktop()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        self.d.close()

    def start(self, **env):
        p = Program(self.d, env)
        self.programs.append(p)
        return p

    def main_window(self, p):
        return harness.find_window(self.d, p.proc.pid,
                                   lambda w: harness.window_name(self.d, w) == "Murrelix" and viewable(self.d, w),
                                   timeout=60, what="the main window")

    def marked(self, p, *steps):
        """Waits for start-up marks of the debug log ("Start +0.412 s: <step>")."""
        for step in steps:
            wait_until(lambda: f": {step}\n" in p.stderr(), timeout=60, what=step)

    def test_main_window_mapped_centred_with_minimum_size(self):
        p = self.start()
        wid = self.main_window(p)
        info = harness.window_info(self.d, wid)
        self.assertEqual((info["width"], info["height"]), (380, 770))
        # Centred on the 1920 x 1080 screen (no window manager: exact).
        self.assertEqual((info["x"], info["y"]), ((1920 - 380) // 2, (1080 - 770) // 2))
        props = harness.window_props(self.d, wid)
        self.assertIn("program specified minimum size: 380 by 500", props)
        self.assertRegex(props, r"_NET_WM_ICON\(CARDINAL\) = \s*Icon \(32 x 32\)")
        # The overlay is not mapped at start: the only viewable window is the main one.
        shown = [w for w in harness.windows_of(self.d, p.proc.pid) if viewable(self.d, w)]
        self.assertEqual(shown, [wid])

    def test_accessibility_bus_is_up_before_the_first_web_view(self):
        # The first web view waits until the session bus names the accessibility bus; its
        # launcher is started while the program sets up, so that the wait is short.
        p = self.start()
        self.main_window(p)
        launcher = harness.bus_owner_pid(self.d, "org.a11y.Bus")
        self.assertIsNotNone(launcher)
        network = [c for c in harness.descendants(p.proc.pid) if harness.comm(c).startswith("WebKitNetwork")]
        self.assertEqual(len(network), 1)
        self.assertLess(harness.started_ticks(launcher), harness.started_ticks(network[0]))

    def test_no_http_library_until_a_transfer(self):
        # Nothing at start makes a transfer, so libcurl is not loaded with the program.
        p = self.start(MURRELIX_LOG="debug")
        self.main_window(p)
        # Both pages have asked their start-up questions once they listen for their last events.
        self.marked(p, "Seite main hört auf model-download-complete", "Seite main hört auf ollama-pull-progress",
                    "Seite overlay hört auf audio-level")
        with open(f"/proc/{p.proc.pid}/maps") as f:
            self.assertEqual([line for line in f if "libcurl" in line], [])

    def test_second_start_exits_zero_and_opens_nothing(self):
        first = self.start()
        self.main_window(first)
        # Without a tray on the desktop the tray item is an icon window of its own, which can
        # come well after the main window.
        harness.find_window(self.d, first.proc.pid,
                            lambda w: (harness.window_name(self.d, w) or "").startswith("Murrelix - "),
                            timeout=60, what="the tray's icon window")
        before = sorted(harness.windows_of(self.d, first.proc.pid))
        second = self.start()
        self.assertEqual(second.wait(60), 0)
        self.assertEqual(harness.windows_of(self.d, second.proc.pid), [])
        self.assertTrue(first.alive())
        self.assertEqual(sorted(harness.windows_of(self.d, first.proc.pid)), before)
        self.assertEqual(second.stderr(), "")

    def test_quiet_start_and_quit_from_tray(self):
        p = self.start()
        self.main_window(p)
        bus = harness.bus_name_of(self.d, p.proc.pid)
        self.assertEqual([label for _, label in harness.tray_menu(self.d, bus)],
                         ["Aufnahme starten", "Einstellungen", "Beenden"])
        # As soon as the menu answers, while the pages may still be starting: quiet all the same.
        harness.click_tray_item(self.d, bus, "Beenden")
        self.assertEqual(p.wait(30), 0)
        self.assertEqual(p.stderr(), "")

    def test_tray_folders_of_ended_runs_are_removed(self):
        runtime = self.d.env["XDG_RUNTIME_DIR"]
        tray_folders = lambda: sorted(n for n in os.listdir(runtime) if n.startswith("murrelix-tray-"))
        # One left by a run that ended without clean-up, one that a running instance still holds.
        os.makedirs(os.path.join(runtime, "murrelix-tray-ended1"))
        open(os.path.join(runtime, "murrelix-tray-ended1", "main-0.png"), "wb").close()
        held = os.path.join(runtime, "murrelix-tray-held01")
        os.makedirs(held)
        lock = open(os.path.join(held, "owner.lock"), "wb")
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            p = self.start()
            self.main_window(p)
            bus = harness.bus_name_of(self.d, p.proc.pid)
            folders = tray_folders()
            self.assertNotIn("murrelix-tray-ended1", folders)
            self.assertIn("murrelix-tray-held01", folders)
            self.assertEqual(len(folders), 2, folders)
            harness.click_tray_item(self.d, bus, "Beenden")
            self.assertEqual(p.wait(30), 0)
            self.assertEqual(tray_folders(), ["murrelix-tray-held01"])
        finally:
            lock.close()

    def test_full_runtime_folder_leaves_the_tray_image_to_the_temporary_folder(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a mount of its own")
        tmp = os.path.join(self.d.tmp, "tmp")
        os.makedirs(tmp)
        # The runtime folder becomes a small file system of the program's own, filled to the brim:
        # folders and empty files can still be made there, images cannot be written.
        fill = ('mount -t tmpfs -o size=64k,mode=700 tmpfs "$1" && '
                '{ head -c 1048576 /dev/zero > "$1/fill" 2>/dev/null; shift; exec "$@"; }')
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", fill, "sh",
                  self.d.env["XDG_RUNTIME_DIR"]]
        p = Program(self.d, {"MURRELIX_LOG": "warn", "TMPDIR": tmp}, prefix=prefix)
        self.programs.append(p)
        self.main_window(p)
        wait_until(lambda: "Tray-Symbol konnte nicht geschrieben werden" in p.stderr(), what="the warning")
        self.assertNotIn("Fehler beim Starten", p.stderr())
        folders = [n for n in os.listdir(tmp) if n.startswith("murrelix-tray-")]
        self.assertEqual(len(folders), 1, os.listdir(tmp))
        self.assertIn("main-0.png", os.listdir(os.path.join(tmp, folders[0])))
        bus = harness.bus_name_of(self.d, p.proc.pid)
        harness.click_tray_item(self.d, bus, "Beenden")
        self.assertEqual(p.wait(10), 0)
        self.assertEqual([n for n in os.listdir(tmp) if n.startswith("murrelix-tray-")], [])

    def test_log_records_of_start_and_quit(self):
        p = self.start(MURRELIX_LOG="info")
        self.main_window(p)
        bus = harness.bus_name_of(self.d, p.proc.pid)
        harness.click_tray_item(self.d, bus, "Beenden")
        self.assertEqual(p.wait(30), 0)
        err = p.stderr()
        line = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  murrelix_lib\] "
        self.assertRegex(err, re.compile(line.replace("^", r"^\[") + "Murrelix gestartet. Hotkey: ctrl\\+space$", re.M))
        self.assertRegex(err, re.compile(line.replace("^", r"^\[") + "App wird beendet$", re.M))

    def test_close_hides_and_tray_shows_again(self):
        p = self.start()
        wid = self.main_window(p)
        bus = harness.bus_name_of(self.d, p.proc.pid)
        xl = harness.Xlib(self.d.display)
        try:
            xl.close_request(wid)
            wait_until(lambda: not viewable(self.d, wid), what="the main window to hide")
            self.assertTrue(p.alive())
            harness.click_tray_item(self.d, bus, "Einstellungen")
            wait_until(lambda: viewable(self.d, wid), what="the main window to show")
            focus = wait_until(lambda: self.d.run(["xdotool", "getwindowfocus"]).stdout.strip() == str(wid),
                               what="the main window's focus")
            self.assertTrue(focus)
            # Shown already: only the focus moves, the window stays where it was.
            harness.click_tray_item(self.d, bus, "Einstellungen")
            # The menu answers again once the program's loop has handled the click.
            harness.tray_menu(self.d, bus)
            self.assertTrue(viewable(self.d, wid))
            self.assertEqual(harness.window_info(self.d, wid)["width"], 380)
        finally:
            xl.close()

    def test_quit_during_a_recording(self):
        self.d.place_model()  # a start needs the chosen model's file
        p = self.start(MURRELIX_LOG="debug")
        self.main_window(p)
        bus = harness.bus_name_of(self.d, p.proc.pid)
        self.marked(p, "Seite main hört auf toggle-recording")
        harness.click_tray_item(self.d, bus, "Aufnahme starten")
        # The page starts a recording; its overlay shows.
        harness.find_window(self.d, p.proc.pid,
                            lambda w: (lambda i: i["map_state"] == "IsViewable" and i["height"] == 100)(
                                harness.window_info(self.d, w)), timeout=60, what="the overlay")
        harness.click_tray_item(self.d, bus, "Beenden")
        self.assertEqual(p.wait(30), 0)
        self.assertFalse(os.path.exists(os.path.join(self.d.env["XDG_DATA_HOME"], "murrelix", "history.json")))

    def test_no_display_is_a_failed_start(self):
        env = dict(self.d.env, DISPLAY=":1999")
        r = subprocess.run([harness.binary()], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 101)
        self.assertTrue(r.stderr.startswith("Fehler beim Starten der Anwendung: "), r.stderr)

    def test_gtk_options_on_the_command_line_are_not_read(self):
        p = Program(self.d, args=("--display=:1999", "--g-fatal-warnings", "--gtk-module=nothing"))
        self.programs.append(p)
        self.main_window(p)
        self.assertTrue(p.alive(), p.stderr())

    def test_broken_settings_file_gives_defaults_and_stays(self):
        folder = os.path.join(self.d.env["XDG_CONFIG_HOME"], "murrelix")
        os.makedirs(folder)
        path = os.path.join(folder, "settings.json")
        for content in ('{"hotkey": ', '{"max_duration_secs": "lang"}'):
            with open(path, "w") as f:
                f.write(content)
            p = self.start(MURRELIX_LOG="info")
            self.main_window(p)
            bus = harness.bus_name_of(self.d, p.proc.pid)
            harness.click_tray_item(self.d, bus, "Beenden")
            self.assertEqual(p.wait(30), 0)
            self.assertIn("Murrelix gestartet. Hotkey: ctrl+space", p.stderr())
            self.assertNotIn("murrelix_lib::settings", p.stderr())
            with open(path) as f:
                self.assertEqual(f.read(), content)


if __name__ == "__main__":
    harness.main()
