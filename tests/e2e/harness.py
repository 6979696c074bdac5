"""Drives the real program on a private X display and D-Bus session bus.

Every suite gets its own Xvfb, bus and home folder, so suites may run in parallel inside the
shared test session without meeting each other's single-instance guard or key grabs."""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import webdriver  # noqa: E402

SKIP = 77


def main():
    """unittest entry point; exits 77 (skipped) outside the desktop session."""
    if not os.environ.get("MURRELIX_SESSION"):
        print("skipped: needs the desktop session (tests/session/run-in-session)")
        sys.exit(SKIP)
    unittest.main(verbosity=2)


def binary():
    path = os.environ.get("MURRELIX_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("MURRELIX_BINARY not set")
    return path


def wait_until(fn, timeout=30.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


class Desktop:
    """A private Xvfb (1920x1080) and session bus, with a fresh home folder."""

    def __init__(self, width=1920, height=1080):
        self.tmp = tempfile.mkdtemp(prefix="murrelix-e2e-")
        self.procs = []
        self.display = self._start_xvfb(width, height)
        self.bus = self._start_bus()
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        self.env = dict(os.environ)
        for k in ("MURRELIX_LOG", "MURRELIX_LOG_STYLE", "MURRELIX_AUTOMATION"):
            self.env.pop(k, None)
        self.env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_RUNTIME_DIR": self._runtime_dir(),
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "GDK_BACKEND": "x11",
        })

    def _runtime_dir(self):
        d = os.path.join(self.tmp, "runtime")
        os.makedirs(d, mode=0o700)
        return d

    def _start_xvfb(self, width, height):
        # Xvfb picks a free display number itself and reports it once it listens, so two
        # desktops starting at once never share a server. It must not reset when its last client
        # leaves (a test's program often is the only one): a program connecting during the reset
        # is dropped or left waiting, and WebKitWebDriver never answers for a program that ended.
        log = open(os.path.join(self.tmp, "xvfb.log"), "wb")
        read_end, write_end = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                              "-nolisten", "tcp", "-ac", "-noreset"], stdout=log, stderr=log, pass_fds=(write_end,))
        os.close(write_end)
        log.close()
        self.procs.append(p)
        with os.fdopen(read_end, "rb") as reply:
            number = reply.readline().decode().strip()
        if not number.isdigit() or p.poll() is not None:
            with open(os.path.join(self.tmp, "xvfb.log"), "rb") as f:
                raise RuntimeError("Xvfb did not start: " + f.read().decode(errors="replace"))
        return f":{number}"

    def _start_bus(self):
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = p.stdout.readline().decode().strip()
        if not address:
            p.kill()
            raise RuntimeError("dbus-daemon gave no address")
        self.procs.append(p)
        return address

    def start_accessibility_bus(self, timeout=60):
        """Starts the accessibility bus for this desktop, as a desktop with a screen reader has it,
        and lets the programs started afterwards join it. Returns the bus's address."""
        self.env.pop("NO_AT_BRIDGE", None)
        log = open(os.path.join(self.tmp, "at-spi-bus.log"), "wb")
        launcher = shutil.which("at-spi-bus-launcher") or "/usr/libexec/at-spi-bus-launcher"
        proc = subprocess.Popen([launcher, "--launch-immediately"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.procs.append(proc)
        log.close()

        def address():
            # Asked before the launcher holds its name, the bus would start a second one.
            if bus_owner_pid(self, "org.a11y.Bus") != proc.pid:
                return None
            r = self.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                          "--method", "org.a11y.Bus.GetAddress"])
            m = re.search(r"\('([^']+)',\)", r.stdout) if r.returncode == 0 else None
            return m.group(1) if m else None
        return wait_until(address, timeout=timeout, interval=0.1, what="the accessibility bus")

    def path(self, *parts):
        return os.path.join(self.env["HOME"], *parts)

    def write_settings(self, **values):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "murrelix")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump(values, f)

    def place_model(self, name="base"):
        """An empty file at a speech model's path: a start, which only asks whether the chosen
        model's file exists, goes ahead; a recognition would fail on it."""
        folder = os.path.join(self.env["XDG_DATA_HOME"], "murrelix", "models")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"ggml-{name}.bin"), "wb"):
            pass

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, **kw)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Program:
    """The program started directly (not through WebDriver)."""

    def __init__(self, desktop, extra_env=None, args=(), prefix=()):
        """`prefix`: a command that ends by exec'ing the program (so the pid stays its own)."""
        self.desktop = desktop
        env = dict(desktop.env)
        env.update(extra_env or {})
        self.stderr_path = os.path.join(desktop.tmp, f"stderr-{time.monotonic_ns()}.log")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([*prefix, binary(), *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._err)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=10):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._err.close()


# ---- processes through /proc -----------------------------------------------------------------

def _stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (the first is the state)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields(entry)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def started_ticks(pid):
    """When a process started, in clock ticks after boot."""
    return int(_stat_fields(pid)[19])


def cpu_ticks(*pids):
    """User and system time of these processes so far, in clock ticks; one gone counts nothing."""
    total = 0
    for pid in pids:
        try:
            fields = _stat_fields(pid)
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total


# ---- X11 through xdotool / xwininfo / xprop -------------------------------------------------

def x(desktop, *argv):
    r = desktop.run(list(argv))
    return r.stdout


def windows_of(desktop, pid):
    out = x(desktop, "xdotool", "search", "--pid", str(pid))
    return [int(w) for w in out.split()]


def window_info(desktop, wid):
    """Geometry, depth and map state from xwininfo."""
    out = x(desktop, "xwininfo", "-id", str(wid))
    info = {}
    for key, pattern in (("x", r"Absolute upper-left X:\s+(-?\d+)"), ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                         ("width", r"Width:\s+(\d+)"), ("height", r"Height:\s+(\d+)"),
                         ("depth", r"Depth:\s+(\d+)")):
        m = re.search(pattern, out)
        info[key] = int(m.group(1)) if m else None
    m = re.search(r"Map State:\s+(\w+)", out)
    info["map_state"] = m.group(1) if m else None
    return info


def window_props(desktop, wid):
    return x(desktop, "xprop", "-id", str(wid))


def window_name(desktop, wid):
    m = re.search(r'^WM_NAME\(\w+\) = "(.*)"$', window_props(desktop, wid), re.M)
    return m.group(1) if m else None


def find_window(desktop, pid, predicate, timeout=60, what="window"):
    def probe():
        for wid in windows_of(desktop, pid):
            if predicate(wid):
                return wid
        return None
    return wait_until(probe, timeout=timeout, what=what)


# ---- raw Xlib for what the command-line tools cannot do -------------------------------------

class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


class Xlib:
    """A display connection of the test itself (close requests, competing key grabs)."""

    def __init__(self, display):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.POINTER(_XEvent)]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XStringToKeysym.restype = ctypes.c_ulong
        self.lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.lib.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_int]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def close_request(self, wid):
        """WM_DELETE_WINDOW, as a window manager sends it for the close button."""
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = wid
        ev.xclient.message_type = self.lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = self.lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        self.lib.XSendEvent(self.dpy, wid, 0, 0, ctypes.byref(ev))
        self.lib.XFlush(self.dpy)

    def grab_key(self, keysym_name, modifiers):
        """Holds a passive grab on the root window (with and without CapsLock/NumLock)."""
        code = self.lib.XKeysymToKeycode(self.dpy, self.lib.XStringToKeysym(keysym_name.encode()))
        root = self.lib.XDefaultRootWindow(self.dpy)
        for extra in (0, 2, 16, 18):
            self.lib.XGrabKey(self.dpy, code, modifiers | extra, root, 1, 1, 1)
        self.lib.XSync(self.dpy, 0)

    def close(self):
        if self.dpy:
            self.lib.XCloseDisplay(self.dpy)
            self.dpy = None


SHIFT, CONTROL, MOD1, MOD4 = 1, 4, 8, 64


# ---- WebDriver on the real program ----------------------------------------------------------

class Driven:
    """The program started by WebKitWebDriver in automation mode; both pages reachable."""

    def __init__(self, desktop, extra_env=None):
        env = dict(desktop.env)
        env["MURRELIX_AUTOMATION"] = "1"
        env.update(extra_env or {})
        self.driver = webdriver.Driver(env=env)
        try:
            self.session = self.driver.session(binary())
            self.session.set_script_timeout(30000)
        except Exception:
            self.driver.stop()
            raise

    def page(self, suffix):
        self.session.switch_to_page(suffix)
        self.session.wait_for("return document.readyState === 'complete' && !!window.murrelix")
        return self.session

    def close(self):
        try:
            self.session.close()
        finally:
            self.driver.stop()


# ---- the tray menu over its D-Bus menu interface --------------------------------------------

MENU_PATH = "/org/ayatana/NotificationItem/main/Menu"


def _gdbus(desktop, *args):
    return desktop.run(["gdbus", "call", "--session", *args])


def bus_owner_pid(desktop, name):
    """The process id behind a bus name, or None when nobody owns it."""
    r = _gdbus(desktop, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
               "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
    m = re.search(r"uint32 (\d+)", r)
    return int(m.group(1)) if m else None


def bus_name_of(desktop, pid, timeout=60):
    """The unique bus name of the connection that process `pid` opened."""
    def probe():
        out = _gdbus(desktop, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                     "--method", "org.freedesktop.DBus.ListNames").stdout
        for name in re.findall(r"'(:[0-9.]+)'", out):
            if bus_owner_pid(desktop, name) == pid:
                layout = _gdbus(desktop, "--dest", name, "--object-path", MENU_PATH, "--method",
                                "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
                if layout.returncode == 0:
                    return name
        return None
    return wait_until(probe, timeout=timeout, what="the tray menu on the bus")


def tray_menu(desktop, bus_name):
    """[(dbusmenu id, label)] of the tray menu, top to bottom."""
    out = _gdbus(desktop, "--dest", bus_name, "--object-path", MENU_PATH, "--method",
                 "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]").stdout
    return [(int(i), label) for i, label in re.findall(r"<\((\d+), \{[^}]*'label': <'([^']*)'>", out)]


def click_tray_item(desktop, bus_name, label):
    for item_id, text in tray_menu(desktop, bus_name):
        if text == label:
            r = _gdbus(desktop, "--dest", bus_name, "--object-path", MENU_PATH, "--method",
                       "com.canonical.dbusmenu.Event", "--", str(item_id), "clicked", "<0>", "0")
            if r.returncode != 0:
                raise RuntimeError(r.stderr)
            return
    raise KeyError(label)


def program_pid(desktop, timeout=60):
    """The process id of the program on this desktop (found through its main window)."""
    def probe():
        for wid in x(desktop, "xdotool", "search", "--name", "^Murrelix$").split():
            m = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", window_props(desktop, int(wid)))
            if m:
                return int(m.group(1))
        return None
    return wait_until(probe, timeout=timeout, what="the program's main window")
