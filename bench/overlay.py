"""What the overlay costs while it is shown (see bench/overlay.sh).

The real program runs under WebDriver on a fresh private display and bus. A recording from the
virtual microphone shows the overlay in its recording look; the other looks are the program's own
"overlay-state" events, sent on from the main page while that recording goes on, so the window
stays shown. The web process's CPU time over each phase gives its share of one core.

With CAPTURE_DIR set, each run also writes the overlay window's pixels in each look, after its
measurements, with the page's movement stopped (silent microphone, animations at their start, the
clock standing), as <mode>-<look>.pam in that folder: two builds' captures are compared byte for
byte."""

import ctypes
import ctypes.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
import pages  # noqa: E402

RUNS = int(os.environ.get("RUNS", "3"))
STATE_SECS = float(os.environ.get("STATE_SECS", "15"))
DICTATIONS = int(os.environ.get("DICTATIONS", "4"))
MODES = os.environ.get("MODES", "software composited").split()
CAPTURE_DIR = os.environ.get("CAPTURE_DIR")
PHASES = ("hidden", "recording", "transcribing", "cleaning", "done")
GOAL_SHARE = 10.0        # % of a core, recording and transcribing
GOAL_DICTATION = 5.0     # % slower with the overlay shown
TICK = os.sysconf("SC_CLK_TCK")

LONG_TEXT = ("Dies ist ein langes Diktat für die Messung der Anzeige. Es läuft so lange, dass jede Phase "
             "ihre volle Zeit bekommt, und es klingt wie eine Stimme, damit die Pegel sich bewegen. ") * 3
SHORT_TEXT = "Guten Morgen. Dies ist ein Diktat von etwa fünf Sekunden Länge, gesprochen für die Messung."


def web_processes(pid):
    return [p for p in harness.descendants(pid) if harness.comm(p).startswith("WebKitWebProces")]


def share(pid, secs):
    """% of one core that the web processes (and the UI process) use over `secs`."""
    web = web_processes(pid)
    w0, u0, t0 = harness.cpu_ticks(*web), harness.cpu_ticks(pid), time.monotonic()
    time.sleep(secs)
    w1, u1, t1 = harness.cpu_ticks(*web), harness.cpu_ticks(pid), time.monotonic()
    wall = (t1 - t0) * TICK
    return 100.0 * (w1 - w0) / wall, 100.0 * (u1 - u0) / wall


class Player:
    """Speech into the virtual microphone, over and over until stopped."""

    def __init__(self, wav):
        self.wav = wav
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["bash", "-c", 'while paplay -d murrelix_speaker "$0"; do :; done', self.wav],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        if self.proc:
            os.killpg(self.proc.pid, 15)
            self.proc.wait()
            self.proc = None


def speak(folder, name, text):
    wav = os.path.join(folder, name)
    subprocess.run(["espeak-ng", "-v", "de", "-s", "150", "-w", wav, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wav


def overlay_window(d, pid):
    return harness.find_window(d, pid, lambda w: (lambda i: (i["width"], i["height"]) == (380, 100))(
        harness.window_info(d, w)), what="the overlay window")


def mapped(d, wid):
    return harness.window_info(d, wid)["map_state"] == "IsViewable"


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def window_pixels(d, wid):
    """The window's contents as the X server holds them: (width, height, BGRA bytes)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetImage.restype = ctypes.POINTER(_XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(d.display.encode())
    try:
        info = harness.window_info(d, wid)
        image = x11.XGetImage(dpy, wid, 0, 0, info["width"], info["height"], 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise RuntimeError("XGetImage failed")
        im = image.contents
        if im.bits_per_pixel != 32:
            raise RuntimeError(f"{im.bits_per_pixel} bits a pixel")
        rows = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        data = b"".join(rows[y * im.bytes_per_line:y * im.bytes_per_line + 4 * im.width] for y in range(im.height))
        width, height = im.width, im.height
        x11.XFree(im.data)
        x11.XFree(image)
        return width, height, data
    finally:
        x11.XCloseDisplay(dpy)


# Nothing moves: no animation or transition runs (the keyframes' first stops are the elements' own look).
STILL = """
const still = document.createElement('style');
still.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
document.head.appendChild(still);
"""
# The box taken out and put back, so its layers are drawn afresh and pixels an earlier partial
# redraw left in them go; answers once that frame is drawn.
REDRAW = """
const done = arguments[arguments.length - 1];
const box = document.getElementById('overlay');
const frames = (n, then) => requestAnimationFrame(() => (n > 1 ? frames(n - 1, then) : then()));
box.style.display = 'none';
frames(2, () => { box.style.display = ''; frames(2, () => done(true)); });
"""


def settled_pixels(d, wid):
    """The window's pixels once two captures half a second apart agree."""
    last = window_pixels(d, wid)
    for _ in range(40):
        time.sleep(0.5)
        now = window_pixels(d, wid)
        if now == last:
            return now
        last = now
    raise TimeoutError("the overlay's pixels did not settle")


def capture_looks(d, page, wid, mode, player):
    """Each look's pixels with nothing moving, into CAPTURE_DIR."""
    os.makedirs(CAPTURE_DIR, exist_ok=True)
    player.stop()
    main = page.s.window_handle()
    page.s.switch_to_page("/overlay.html")
    try:
        # The clock stands still at 00:00, nothing moves, and the bars lie flat in the colour of silence.
        page.s.execute("window.setInterval = () => 0;" + STILL)
        for look in ("recording", "transcribing", "cleaning", "done"):
            page.s.execute("window.murrelix.event.emitTo('overlay', 'overlay-state', arguments[0]);", look)
            page.s.wait_for("return document.getElementById('overlay').className.includes(arguments[0])",
                            "transcribing" if look == "cleaning" else look)
            if look == "recording":
                page.s.wait_for("return [...document.querySelectorAll('.wave-bar')].every("
                                "b => b.style.height === '3px' && b.style.background === 'rgb(10, 132, 255)')",
                                timeout=60)
            page.s.execute_async(REDRAW)
            width, height, bgra = settled_pixels(d, wid)
            with open(os.path.join(CAPTURE_DIR, f"{mode}-{look}.pam"), "wb") as f:
                f.write(f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                        .encode())
                rgba = bytearray(bgra)
                rgba[0::4], rgba[2::4] = bgra[2::4], bgra[0::4]
                f.write(bytes(rgba))
    finally:
        page.s.switch_to_window(main)


def call(page, name, timeout=120):
    r = page.s.invoke(name, timeout=timeout)
    if "ok" not in r:
        raise RuntimeError(f"{name}: {r}")
    return r["ok"]


def one_run(mode, model, voices):
    d = harness.Desktop()
    if mode == "composited":
        d.env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    page = None
    player = Player(voices["long"])
    try:
        home = pages.Home(d)
        os.makedirs(os.path.join(home.data_dir, "models"))
        shutil.copyfile(model, os.path.join(home.data_dir, "models", "ggml-base.bin"))
        page = pages.MainPage(d, home.env)
        page.s.set_script_timeout(150000)  # a dictation on a busy machine
        pid = page.pid
        shares = {}
        time.sleep(2)  # the main page's start-up settles
        shares["hidden"] = share(pid, STATE_SECS)

        player.start()
        call(page, "start_recording")
        wid = overlay_window(d, pid)  # its X window exists once it has been shown
        harness.wait_until(lambda: mapped(d, wid), what="the overlay to show")
        shares["recording"] = share(pid, STATE_SECS)
        for phase in ("transcribing", "cleaning", "done"):
            page.s.execute("window.murrelix.event.emitTo('overlay', 'overlay-state', arguments[0]);", phase)
            shares[phase] = share(pid, STATE_SECS)
        if CAPTURE_DIR:
            capture_looks(d, page, wid, mode, player)
        player.stop()
        call(page, "cancel_recording")
        harness.wait_until(lambda: not mapped(d, wid), what="the overlay to hide")

        # Dictations with the overlay shown and with its window unmapped behind the program's
        # back (the page gets the same events, the window draws nothing), in the order ABBA ABBA
        # ... so that a drift in the machine's load hits both alike. The model's text does not
        # depend on the audio, so every recognition does the same work.
        times = {"shown": [], "hidden": [], "first": []}
        web_during = {"shown": [], "hidden": [], "first": []}  # the web process's share meanwhile
        web = web_processes(pid)
        for i in range(2 * DICTATIONS + 1):
            # The first one also loads the model and is not counted.
            kind = "first" if i == 0 else abba(i - 1)
            speech = subprocess.Popen(["paplay", "-d", "murrelix_speaker", voices["short"]])
            call(page, "start_recording")
            harness.wait_until(lambda: mapped(d, wid), what="the overlay to show")
            if kind == "hidden":
                harness.x(d, "xdotool", "windowunmap", str(wid))
                harness.wait_until(lambda: not mapped(d, wid), what="the overlay to unmap")
            speech.wait(30)
            t0, w0 = time.monotonic(), harness.cpu_ticks(*web)
            try:
                call(page, "stop_recording")
            except Exception as e:  # the figures so far still count
                print(f"dictation {i + 1} ({kind}) failed: {e}", file=sys.stderr, flush=True)
                break
            took = time.monotonic() - t0
            times[kind].append(took)
            web_during[kind].append(100.0 * (harness.cpu_ticks(*web) - w0) / (took * TICK))
            harness.wait_until(lambda: not mapped(d, wid), what="the overlay to hide")
            time.sleep(2)  # the program's own hide (1.5 s after the end) has run
        return shares, times, web_during
    finally:
        player.stop()
        if page:
            page.close()
        d.close()


def abba(i):
    """shown, hidden, hidden, shown, then the same again."""
    return ("shown", "hidden", "hidden", "shown")[i % 4]


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(values):
    return " ".join(f"{v:5.1f}" for v in values)


def main():
    work = tempfile.mkdtemp(prefix="murrelix-bench-")
    try:
        # The dimensions of "base", the model a new user downloads first; its encoder costs as
        # much as the real one's, and the text is steered to one word.
        model = os.path.join(work, "ggml-base-dims.bin")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fixtures", "make_test_model.py"), "--state",
                        "512", "--heads", "8", "--layers", "6", "--hollow-encoder", model], check=True,
                       stdout=subprocess.DEVNULL)
        voices = {"long": speak(work, "long.wav", LONG_TEXT), "short": speak(work, "short.wav", SHORT_TEXT)}
        results = {m: {"web": {p: [] for p in PHASES}, "ui": {p: [] for p in PHASES}, "shown": [], "hidden": [],
                       "web shown": [], "web hidden": []} for m in MODES}
        for run in range(RUNS):
            for mode in MODES:
                shares, times, web_during = one_run(mode, model, voices)
                r = results[mode]
                for phase, (web, ui) in shares.items():
                    r["web"][phase].append(web)
                    r["ui"][phase].append(ui)
                r["shown"] += times["shown"]
                r["hidden"] += times["hidden"]
                r["web shown"] += web_during["shown"]
                r["web hidden"] += web_during["hidden"]
                print(f"run {run + 1} {mode:<10} web % of a core: " +
                      ", ".join(f"{p} {shares[p][0]:.1f}" for p in PHASES) +
                      f"; dictation s: shown {fmt(times['shown'])}, hidden {fmt(times['hidden'])}", flush=True)

        print(f"\nmedians over {RUNS} run(s) of {STATE_SECS:.0f} s per phase (% of one core):")
        print(f"{'mode':<11} {'process':<8}" + "".join(f"{p:>13}" for p in PHASES))
        for mode in MODES:
            for proc in ("web", "ui"):
                print(f"{mode:<11} {proc:<8}" +
                      "".join(f"{statistics.median(results[mode][proc][p]):13.1f}" for p in PHASES))
        for mode in MODES:
            r = results[mode]
            worst = max(statistics.median(r["web"][p]) for p in ("recording", "transcribing"))
            shown, hidden = median(r["shown"]), median(r["hidden"])
            print(f"{mode}: web process at most {worst:.1f} % of a core while recording or transcribing "
                  f"(goal <= {GOAL_SHARE:.0f} %); dictation {shown:.2f} s with the overlay shown, {hidden:.2f} s "
                  f"hidden, {100 * (shown - hidden) / hidden:+.1f} % (goal <= {GOAL_DICTATION:.0f} %; "
                  f"{len(r['shown'])} each); web process during the dictation {median(r['web shown']):.1f} % "
                  f"of a core shown, {median(r['web hidden']):.1f} % hidden")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
