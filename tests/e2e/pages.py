"""Helpers for driving the main window's page of the real program: a prepared home folder
(generated speech model, stand-in paste tool), speech for the virtual microphone, a stub
language-model server, and access to the page's store and DOM."""

import base64
import http.server
import json
import os
import random
import shutil
import signal
import socket
import struct
import sys
import subprocess
import threading
import unittest

import harness
import webdriver
from harness import Desktop, Driven

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

# The fixed address the program asks for its language-model server.
OLLAMA_HOST, OLLAMA_PORT = "127.0.0.1", 11434

SPEECH_TEXT = "Guten Morgen, dies ist ein kurzer Test der Diktierfunktion."

# The page's application store, reached through the mounted Vue application.
STORE = ("document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get('app')")


def test_model():
    """The generated speech model of the build tree next to the program."""
    binary = harness.binary()
    path = os.path.join(os.path.dirname(binary), "tests", "fixtures", "ggml-test.bin")
    if not os.path.exists(path):
        import unittest
        raise unittest.SkipTest(f"generated test model missing: {path}")
    return path


class Home:
    """The program's private folders inside a Desktop, with a stand-in paste tool that records
    its arguments (ydotool absent). Only the program sees the stand-in; the test runs the real
    xdotool."""

    def __init__(self, desktop):
        self.d = desktop
        self.bin = os.path.join(desktop.tmp, "bin")
        os.makedirs(self.bin, exist_ok=True)
        self.paste_log = os.path.join(desktop.tmp, "paste-calls")
        tool = os.path.join(self.bin, "xdotool")
        with open(tool, "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >> "{self.paste_log}"\n')
        os.chmod(tool, 0o755)
        self.env = {"PATH": self.bin + os.pathsep + desktop.env["PATH"]}

    @property
    def config_dir(self):
        return os.path.join(self.d.env["XDG_CONFIG_HOME"], "murrelix")

    @property
    def data_dir(self):
        return os.path.join(self.d.env["XDG_DATA_HOME"], "murrelix")

    def reset(self):
        """Forgets settings, dictionary, history, models and paste calls."""
        for folder in (self.config_dir, self.data_dir):
            shutil.rmtree(folder, ignore_errors=True)
        if os.path.exists(self.paste_log):
            os.remove(self.paste_log)

    def install_model(self, name="base"):
        models = os.path.join(self.data_dir, "models")
        os.makedirs(models, exist_ok=True)
        shutil.copyfile(test_model(), os.path.join(models, f"ggml-{name}.bin"))

    def write_settings(self, **values):
        self.d.write_settings(**values)

    def settings(self):
        with open(os.path.join(self.config_dir, "settings.json")) as f:
            return json.load(f)

    def history(self):
        path = os.path.join(self.data_dir, "history.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def paste_calls(self):
        if not os.path.exists(self.paste_log):
            return ""
        with open(self.paste_log) as f:
            return f.read()


class Speech:
    """A spoken German sentence fed into the virtual microphone."""

    def __init__(self, folder, text=SPEECH_TEXT):
        self.wav = os.path.join(folder, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "de", "-w", self.wav, text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc = None

    def play(self):
        self.proc = subprocess.Popen(["paplay", "-d", "murrelix_speaker", self.wav],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def wait(self):
        if self.proc:
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None


# ---- stub language-model server ----------------------------------------------------------------

class _OllamaHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"null")
        except ValueError:
            return None

    def do_GET(self):
        self.server.requests.append(("GET", self.path, None))
        if self.path == "/":
            self._reply(200, b"Ollama is running", "text/plain")
        elif self.path == "/api/tags":
            self._reply(200, {"models": list(self.server.models)})
        else:
            self._reply(404, {"error": "not found"})

    def do_POST(self):
        body = self._body()
        self.server.requests.append(("POST", self.path, body))
        if self.path == "/api/chat":
            self._reply(200, {"message": {"role": "assistant", "content": self.server.chat_answer}, "done": True})
        elif self.path == "/api/pull":
            line = lambda x: json.dumps(x).encode() + b"\n"  # noqa: E731
            head = line({"status": "pulling manifest"}) + line({"status": "downloading", "total": 100, "completed": 40})
            tail = line({"status": "downloading", "total": 100, "completed": 100}) + line({"status": "success"})
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ndjson")
            self.send_header("Content-Length", str(len(head) + len(tail)))
            self.end_headers()
            self.wfile.write(head)
            self.wfile.flush()
            # A test may hold the pull half-way, to see the page while it runs.
            self.server.pull_gate.wait(60)
            self.wfile.write(tail)
        else:
            self._reply(404, {"error": "not found"})

    def do_DELETE(self):
        body = self._body()
        self.server.requests.append(("DELETE", self.path, body))
        name = (body or {}).get("model") or (body or {}).get("name")
        before = len(self.server.models)
        self.server.models[:] = [m for m in self.server.models if m["name"] != name]
        self._reply(200 if len(self.server.models) < before else 404, b"", "text/plain")

    def log_message(self, *args):
        pass


class OllamaStub:
    """A stub of the language-model server on the program's fixed loopback port. The suites that
    use it run in a network namespace of their own (tests/e2e/private-network), where the port
    is free; start() fails when it is taken, or returns None with optional=True."""

    MODELS = [{"name": "llama3.2:latest", "size": 2019393189, "modified_at": "2026-11-30T09:15:00.0Z",
               "digest": "a80c4f17acd5"}]

    @classmethod
    def start(cls, optional=False):
        try:
            server = http.server.ThreadingHTTPServer((OLLAMA_HOST, OLLAMA_PORT), _OllamaHandler)
        except OSError as e:
            if optional:
                return None
            raise RuntimeError(f"{OLLAMA_HOST}:{OLLAMA_PORT} is taken ({e}): the suite must run in a network "
                               "namespace of its own (tests/e2e/private-network)") from e
        server.daemon_threads = True
        server.requests = []
        server.models = [dict(m) for m in cls.MODELS]
        server.chat_answer = "Bereinigter Text."
        server.pull_gate = threading.Event()
        server.pull_gate.set()
        stub = cls()
        stub.server = server
        stub.thread = threading.Thread(target=server.serve_forever, daemon=True)
        stub.thread.start()
        return stub

    @property
    def requests(self):
        return self.server.requests

    def hold_pulls(self):
        """Pulls stop at 40 % until release_pulls()."""
        self.server.pull_gate.clear()

    def release_pulls(self):
        self.server.pull_gate.set()

    def stop(self):
        self.release_pulls()
        self.server.shutdown()
        self.server.server_close()


def port_taken(host=OLLAMA_HOST, port=OLLAMA_PORT):
    with socket.socket() as s:
        return s.connect_ex((host, port)) == 0


# ---- the main page -----------------------------------------------------------------------------

class _Driven(Driven):
    def __init__(self, desktop, extra_env=None, log_path=None):
        env = dict(desktop.env)
        env["MURRELIX_AUTOMATION"] = "1"
        env.setdefault("MURRELIX_LOG", "info")
        env.update(extra_env or {})
        self.driver = webdriver.Driver(env=env, log_path=log_path)
        try:
            self.session = self.driver.session(harness.binary(), timeout=120)
            self.session.set_script_timeout(30000)
        except Exception:
            self.driver.stop()
            raise


def _alive(pid):
    """Whether `pid` still runs (a zombie holds no connections any more)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class MainPage:
    """The program under WebDriver, switched to its main page, after the page's start-up. The
    program's log goes to program.log in the desktop's folder."""

    def __init__(self, desktop, extra_env=None):
        self.d = desktop
        self.log_path = os.path.join(desktop.tmp, "program.log")
        self.app = _Driven(desktop, extra_env, self.log_path)
        try:
            self.s = self.app.page("/index.html")
            self.wait_started()
            self.pid = harness.program_pid(self.d)
        except Exception:
            self.app.close()
            raise

    def close(self):
        try:
            self.app.close()
        finally:
            self._wait_ended()

    def _wait_ended(self):
        # The next program on this display must not meet this one's key grabs, which live as long
        # as the process (the shortcut has an X connection of its own), not as long as its windows.
        try:
            harness.wait_until(lambda: not _alive(self.pid), timeout=15, what="the program to end")
        except TimeoutError:
            print(f"program {self.pid} still running after its session ended; killed", file=sys.stderr)
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            harness.wait_until(lambda: not _alive(self.pid), timeout=10, what="the program to be killed")

    def log_tail(self, lines=40):
        """The end of the program's log, for a failing test's report."""
        try:
            with open(self.log_path, errors="replace") as f:
                return "program log:\n" + "".join(f.readlines()[-lines:])
        except OSError:
            return "no program log"

    def wait_started(self, timeout=60):
        # The root component loads the settings, then the model status, then listens to its
        # events. The page's built-in first screen is there before the application has mounted
        # over it.
        self.s.wait_for(f"return !!document.getElementById('app').__vue_app__ && {STORE}.modelStatus !== null",
                        timeout=timeout)
        # A download figure sent through the program comes back to the store once the page
        # listens for it (its second listener; a negative figure shows no progress bar).
        probe = -1 - random.random()
        self.s.wait_for(f"""const store = {STORE};
            if (store.downloadProgress === arguments[0]) return true;
            window.murrelix.event.emit('model-download-progress', arguments[0]);
            return false;""", probe, timeout=timeout)
        # The last listener is asked for right after; one more call through the program comes
        # after it.
        self.s.execute_async(f"""const done = arguments[arguments.length - 1];
            {STORE}.downloadProgress = 0;
            window.murrelix.event.emit('murrelix-test-barrier', null).then(() => done(true));""")

    # Store and DOM
    def store(self, expression):
        """Evaluates `expression` with `store` bound to the page's application store."""
        return self.s.execute(f"const store = {STORE}; return ({expression});")

    def wait_store(self, expression, timeout=60):
        return self.s.wait_for(f"const store = {STORE}; return ({expression});", timeout=timeout)

    def text(self, css):
        return self.s.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;",
                              css)

    def texts(self, css):
        return self.s.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim());",
                              css)

    def count(self, css):
        return self.s.execute("return document.querySelectorAll(arguments[0]).length;", css)

    def wait_text(self, css, expected, timeout=30):
        return self.s.wait_for("const e = document.querySelector(arguments[0]);"
                               "return !!e && e.textContent.trim() === arguments[1];", css, expected, timeout=timeout)

    def element(self, css):
        return self.s.find(css)

    def click(self, css):
        """A WebDriver element click: real pointer input, so it counts as a user gesture."""
        el = self.s.find(css)
        self.s._call("POST", f"/element/{el[harness.webdriver.ELEMENT_KEY]}/click", {})

    def click_nth(self, css, index):
        el = self.s.execute("return document.querySelectorAll(arguments[0])[arguments[1]];", css, index)
        self.s._call("POST", f"/element/{el[harness.webdriver.ELEMENT_KEY]}/click", {})

    def send_keys(self, css, text):
        el = self.s.find(css)
        self.s._call("POST", f"/element/{el[harness.webdriver.ELEMENT_KEY]}/value", {"text": text})

    def select(self, css, value):
        """Chooses an option by value, as the user would, and fires the change."""
        self.s.execute("""const s = document.querySelector(arguments[0]);
            s.value = arguments[1];
            s.dispatchEvent(new Event('change', {bubbles: true}));""", css, value)

    def tab(self, name):
        self.click(f'.tabs .tab[data-tab="{name}"]')
        self.s.wait_for("return !!document.querySelector(arguments[0])",
                        f'.tabs .tab.active[data-tab="{name}"]')

    def toasts(self):
        return self.s.execute("return [...document.querySelectorAll('.toast')].map("
                              "e => [e.className.split(' ').find(c => c.startsWith('toast-')), e.textContent.trim()]);")

    def wait_toast(self, message, timeout=30):
        return self.s.wait_for("return [...document.querySelectorAll('.toast span')]"
                               ".some(e => e.textContent.trim() === arguments[0]);", message, timeout=timeout)

    def screenshot(self, path):
        """A PNG of the page as the window shows it."""
        data = self.s._call("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def catalogue(self, key, locale="de"):
        """A text of the page's catalogue by dotted key."""
        return self.s.execute("""const g = document.getElementById('app').__vue_app__.config.globalProperties;
            return g.$t(arguments[0], {}, {locale: arguments[1]});""", key, locale)

    # Dictation
    def dictate(self, speech, start=None, stop=None):
        """One dictation with `start`/`stop` (default: the microphone button) that records the
        whole speech; returns the state it ended in."""
        start = start or (lambda: self.click(".mic-button"))
        stop = stop or (lambda: self.click(".mic-button"))
        speech.play()
        start()
        self.wait_store("store.recordingState === 'recording'", timeout=60)
        speech.wait()
        self.wait_store("store.recordingDuration >= 2", timeout=60)
        stop()
        self.wait_store("store.recordingState === 'done' || store.recordingState === 'error'", timeout=60)
        return self.store("store.recordingState")


def main_window(desktop):
    """The X window id of the main window ("Murrelix", 380 wide)."""
    def probe():
        for wid in harness.x(desktop, "xdotool", "search", "--name", "^Murrelix$").split():
            if harness.window_info(desktop, int(wid))["width"] == 380 and \
                    harness.window_info(desktop, int(wid))["height"] != 100:
                return int(wid)
        return None
    return harness.wait_until(probe, timeout=60, what="the main window")


def overlay_window(desktop):
    """The X window id of the overlay (100 high) once it has been shown."""
    pid = harness.program_pid(desktop)
    return harness.find_window(desktop, pid, lambda w: harness.window_info(desktop, w)["height"] == 100,
                               timeout=30, what="the overlay")


def clipboard(desktop, timeout=5):
    def probe():
        r = desktop.run(["xclip", "-o", "-selection", "clipboard"], timeout=5)
        return r.stdout if r.returncode == 0 and r.stdout else None
    try:
        return harness.wait_until(probe, timeout=timeout, what="the clipboard")
    except TimeoutError:
        return None


def set_clipboard(desktop, text):
    """Puts `text` on the clipboard from a helper process (xclip stays as owner until replaced)."""
    p = subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "1"], env=desktop.env,
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(text.encode())
    p.stdin.close()
    return p




# ---- two monitors ------------------------------------------------------------------------------
# Xvfb has one RandR output, and GTK counts monitors by output, so a second monitor needs an X
# server with several outputs: TigerVNC's Xvnc makes one per screen of the desktop layout that a
# viewer asks for (the RFB SetDesktopSize message).

def _recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("VNC server closed the connection")
        data += chunk
    return data


def request_vnc_layout(unix_path, screens):
    """Asks the Xvnc listening on `unix_path` for the layout [(x, y, width, height)]."""
    width = max(x + w for x, _, w, _ in screens)
    height = max(y + h for _, y, _, h in screens)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        # A fresh server on a busy machine may take a while for each answer.
        sock.settimeout(120)
        sock.connect(unix_path)
        _recv_exactly(sock, 12)
        sock.sendall(b"RFB 003.008\n")
        count = _recv_exactly(sock, 1)[0]
        if 1 not in _recv_exactly(sock, count):
            raise RuntimeError("VNC server wants authentication")
        sock.sendall(b"\x01")  # security type None
        if struct.unpack(">I", _recv_exactly(sock, 4))[0] != 0:
            raise RuntimeError("VNC security handshake failed")
        sock.sendall(b"\x01")  # shared
        _, _, _, name_length = struct.unpack(">HH16sI", _recv_exactly(sock, 24))
        _recv_exactly(sock, name_length)
        # SetEncodings: raw and the ExtendedDesktopSize pseudo-encoding.
        sock.sendall(struct.pack(">BxHii", 2, 2, 0, -308))
        message = struct.pack(">BxHHBx", 251, width, height, len(screens))
        for i, (x, y, w, h) in enumerate(screens):
            message += struct.pack(">IHHHHI", i + 1, x, y, w, h, 0)
        sock.sendall(message)
        # The reply (a frame update with the new layout) shows that the server took it.
        sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))
        _recv_exactly(sock, 4)


class TwoMonitorDesktop(harness.Desktop):
    """A Desktop on Xvnc with two monitors side by side, 1920x1080 each."""

    MONITORS = [(0, 0, 1920, 1080), (1920, 0, 1920, 1080)]

    @classmethod
    def start(cls):
        """None when Xvnc is not installed."""
        if not shutil.which("Xvnc"):
            return None
        return cls(3840, 1080)

    def _start_xvfb(self, width, height):
        for n in range(500, 700):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            rfb = os.path.join(self.tmp, f"rfb-{n}")
            log = open(os.path.join(self.tmp, f"xvnc-{n}.log"), "wb")
            p = subprocess.Popen(["Xvnc", f":{n}", "-geometry", f"{width}x{height}", "-depth", "24",
                                  "-SecurityTypes", "None", "-rfbport", "-1", "-rfbunixpath", rfb,
                                  "-AcceptSetDesktopSize=1", "-nolisten", "tcp", "-ac", "-noreset"],
                                 stdout=log, stderr=log)
            log.close()
            try:
                harness.wait_until(lambda: (os.path.exists(f"/tmp/.X11-unix/X{n}") and os.path.exists(rfb))
                                   or p.poll() is not None, timeout=30, what="Xvnc")
            except TimeoutError:
                p.kill()
                continue
            if p.poll() is not None:
                continue
            self.procs.append(p)
            request_vnc_layout(rfb, self.MONITORS)
            return f":{n}"
        raise RuntimeError("no free X display")


class PageTest(unittest.TestCase):
    """One private desktop per suite, a fresh program home and program per test."""

    @classmethod
    def setUpClass(cls):
        cls.d = Desktop()
        cls.home = Home(cls.d)
        cls.speech = Speech(cls.d.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.home.reset()
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.close()
            if not getattr(self._outcome, "success", True):
                print(self.page.log_tail())

    def stored(self, key, expected):
        """Waits until settings.json holds `expected` under `key`."""
        def probe():
            try:
                return self.home.settings().get(key) == expected
            except (OSError, ValueError):
                return False
        try:
            harness.wait_until(probe, timeout=30, what=f"settings.json {key}")
        except TimeoutError:
            self.fail(f"settings.json has {key} = {self.home.settings().get(key)!r}, not {expected!r}")

    def start(self, **settings):
        if settings:
            self.home.write_settings(**settings)
        self.page = MainPage(self.d, self.home.env)
        return self.page
