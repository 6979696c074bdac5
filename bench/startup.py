"""Start-up figures of the real program beside a bare WebKitGTK window (see bench/startup.sh).

The programs are started alternately, each on a fresh private display and bus, so that the load
of the machine falls on all of them alike."""

import ctypes
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402

RUNS = int(os.environ.get("RUNS", "5"))
IDLE_SECS = float(os.environ.get("IDLE_SECS", "60"))
WAKE_SECS = float(os.environ.get("WAKE_SECS", "10"))
GOAL_DIFFERENCE = 0.15
MAIN_WIDTH, MAIN_HEIGHT = 380, 770


class Grabber:
    """Reads a window's pixels straight from the X server."""

    def __init__(self, display):
        self.x = harness.Xlib(display)
        lib = self.x.lib
        lib.XGetImage.restype = ctypes.c_void_p
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.lib = lib

    def distinct_colours(self, wid, width, height):
        """Distinct pixel values on a sparse grid of the window (0 when it cannot be read)."""
        img = self.lib.XGetImage(self.x.dpy, wid, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return 0

        class XImage(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                        ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                        ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                        ("bits_per_pixel", ctypes.c_int)]
        im = XImage.from_address(img)
        buf = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        seen = set()
        step = im.bits_per_pixel // 8
        for y in range(0, im.height, 7):
            row = y * im.bytes_per_line
            for xx in range(0, im.width, 5):
                o = row + xx * step
                seen.add(buf[o:o + 3])
        libc = ctypes.CDLL(None)
        libc.free(ctypes.c_void_p(im.data))
        libc.free(ctypes.c_void_p(img))
        return len(seen)


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sleeps(pid):
    """Voluntary context switches of every thread of a process: each is one sleep, so one wake-up."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def role(name, is_root):
    if is_root:
        return "UI"
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "other"


class Program:
    def __init__(self, name, argv, env=None, ready_line=None):
        self.name = name
        self.argv = argv
        self.env = env or {}
        self.ready_line = ready_line  # a log line whose time is reported too
        self.paints, self.readies = [], []
        self.idle = None


def start(program, desktop):
    env = dict(desktop.env, **program.env)
    t0 = time.monotonic()
    proc = subprocess.Popen(program.argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    marks = {}

    def read_log():
        for line in proc.stderr:
            if program.ready_line and program.ready_line in line and "ready" not in marks:
                marks["ready"] = time.monotonic() - t0

    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()
    return proc, t0, marks, reader


def first_paint(desktop, grab, proc, t0):
    """Seconds from the start to the first frame of the main window with real content."""
    wid = None
    deadline = t0 + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if wid is None:
            for w in harness.windows_of(desktop, proc.pid):
                info = harness.window_info(desktop, w)
                if info["map_state"] == "IsViewable" and info["width"] == MAIN_WIDTH:
                    wid = w
        elif grab.distinct_colours(wid, MAIN_WIDTH, MAIN_HEIGHT) > 3:
            return time.monotonic() - t0
        time.sleep(0.01)
    return None


def idle_figures(pid):
    """Per process: name, role, PSS (KiB) and wake-ups over WAKE_SECS, after IDLE_SECS of idling."""
    time.sleep(IDLE_SECS)
    procs = harness.descendants(pid)
    before = {p: sleeps(p) for p in procs}
    time.sleep(WAKE_SECS)
    return {p: (harness.comm(p), role(harness.comm(p), p == pid), pss_kib(p), sleeps(p) - before[p]) for p in procs}


def one_run(program, measure_idle):
    d = harness.Desktop()
    proc = None
    try:
        grab = Grabber(d.display)
        proc, t0, marks, reader = start(program, d)
        paint = first_paint(d, grab, proc, t0)
        if program.ready_line:
            harness.wait_until(lambda: "ready" in marks or proc.poll() is not None, timeout=30, what="log line")
        ready = marks.get("ready")
        if measure_idle and paint is not None:
            program.idle = idle_figures(proc.pid)
        proc.terminate()
        proc.wait(10)
        reader.join(5)
        grab.x.close()
        return ready, paint
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        d.close()


def median(values):
    return statistics.median(values) if values else float("nan")


def by_role(idle, field):
    sums = {}
    for _, r, kib, wakes in idle.values():
        sums[r] = sums.get(r, 0) + (kib if field == "pss" else wakes)
    return ", ".join(f"{r} {v / 1024:.1f} MiB" if field == "pss" else f"{r} {v}" for r, v in sorted(sums.items()))


def main():
    murrelix = Program("murrelix", [os.path.abspath(sys.argv[1])], {"MURRELIX_LOG": "info"}, "Murrelix gestartet")
    bare = Program("bare WebKitGTK", [os.path.abspath(sys.argv[2])])
    programs = [murrelix, bare]
    for extra in sys.argv[3:]:  # NAME=BINARY: another build of the program, side by side
        name, _, path = extra.partition("=")
        programs.insert(1, Program(name, [os.path.abspath(path)], {"MURRELIX_LOG": "info"}, "Murrelix gestartet"))

    for i in range(RUNS):
        for p in programs:
            ready, paint = one_run(p, measure_idle=(i == RUNS - 1))
            if paint is not None:
                p.paints.append(paint)
            if ready is not None:
                p.readies.append(ready)
            shown = f"first paint {paint:.3f} s" if paint is not None else "no paint"
            if p.ready_line:
                shown += f", setup_app done {ready:.3f} s" if ready is not None else ", setup_app not done"
            print(f"run {i + 1} {p.name}: {shown}", flush=True)

    for p in programs:
        if p.readies:
            print(f"{p.name}: start to end of setup_app: median {median(p.readies):.3f} s over {len(p.readies)} runs")
    base = median(bare.paints)
    for p in programs:
        if p is bare:
            continue
        paint = median(p.paints)
        print(f"first paint: {p.name} {paint:.2f} s, {bare.name} {base:.2f} s, "
              f"difference {paint - base:.2f} s (goal <= {GOAL_DIFFERENCE:.2f} s)")

    for p in programs:
        if not p.idle:
            continue
        for pid, (name, r, kib, wakes) in sorted(p.idle.items()):
            print(f"  {p.name:<16} {name:<24} {r:<8} pid {pid:<8} PSS {kib / 1024:7.1f} MiB  "
                  f"wake-ups {wakes}")
        total = sum(v[2] for v in p.idle.values())
        web = sum(1 for v in p.idle.values() if v[1] == "web")
        print(f"{p.name}: idle PSS of all processes after {IDLE_SECS:.0f} s: {total / 1024:.1f} MiB "
              f"({len(p.idle)} processes, {web} web process(es); {by_role(p.idle, 'pss')})")
    wakes = {p.name: sum(v[3] for v in p.idle.values()) for p in programs if p.idle}
    for p in programs:
        if p is bare or p.name not in wakes or bare.name not in wakes:
            continue
        print(f"idle wake-ups over {WAKE_SECS:.0f} s after {IDLE_SECS:.0f} s idle: {p.name} {wakes[p.name]} "
              f"({by_role(p.idle, 'wakes')}), {bare.name} {wakes[bare.name]} ({by_role(bare.idle, 'wakes')}) "
              f"(goal: no more than {bare.name})")


if __name__ == "__main__":
    main()
