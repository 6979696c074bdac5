"""Answers that come long after the call: commands whose server takes its time reach the page
that called, at any delay, and the program lives on; a huge error page reaches it as a short text.
The suite runs in a network namespace of its own, so the language-model server's fixed port is the
stub's."""

import http.server
import json
import os
import socket
import threading
import time
import unittest

import harness
import pages
from harness import Desktop

LATE_SECS = 12
ROUNDS = 20
BURST = 20
PROGRAMS = 5

# The late calls mixed with quick ones, so an answer that found the wrong promise would show.
BURST_SCRIPT = """const [count, done] = arguments;
const inv = (n, a) => window.murrelix.core.invoke(n, a).then(v => ({ok: v}), e => ({error: String(e)}));
const calls = [];
for (let i = 0; i < count; ++i) {
  calls.push(inv('pull_ollama_model', {modelName: `burst${i}`}));
  calls.push(inv('plugin:app|version'));
}
Promise.all(calls).then(done);"""


def pull_answer(name):
    """What the page gets for a pull of `name` from the stub: an answer of its own for each."""
    return {"error": f"Ollama pull fehlgeschlagen: kein Modell {name}"}


class SlowOllama(http.server.ThreadingHTTPServer):
    """The language-model server on its fixed port, answering every pull `secs` late with an
    error that names the model."""

    daemon_threads = True
    request_queue_size = 256

    def __init__(self, secs):
        self.secs = secs
        self.stopped = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                name = json.loads(body or b"{}").get("name", "")
                if server.stopped.wait(server.secs):
                    return
                text = f"kein Modell {name}".encode()
                self.send_response(404)
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 11434), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.stopped.set()
        self.shutdown()
        self.server_close()


def driven(d, env):
    """The program under WebDriver, its log in the desktop's folder."""
    return pages._Driven(d, env, os.path.join(d.tmp, "program.log"))


def main_page(app):
    """The main page, once it is there: several programs start at once on a busy machine."""
    s = app.session
    s.switch_to_page("/index.html", timeout=120)
    s.wait_for("return document.readyState === 'complete' && !!window.murrelix", timeout=120)
    s.set_script_timeout(180000)
    return s


def failure(step, e, d):
    """What went wrong, whether the program still ran then, and the end of its log."""
    try:
        pid = harness.program_pid(d, timeout=1)
        state = f"program {pid} runs" if pid and os.path.exists(f"/proc/{pid}") else "no program"
    except TimeoutError:
        state = "no program window"
    try:
        with open(os.path.join(d.tmp, "program.log"), errors="replace") as f:
            tail = "".join(f.readlines()[-15:])
    except OSError:
        tail = ""
    return f"{step}: {type(e).__name__}: {e} ({state})\n{tail}"


def together(done):
    """Waits for the other programs' calls: a WebDriver session that ends disturbs the sessions
    still running beside it."""
    try:
        done.wait(timeout=600)
    except threading.BrokenBarrierError:
        pass


def run_concurrently(target, count):
    results = [None] * count
    done = threading.Barrier(count)
    threads = [threading.Thread(target=target, args=(results, i, done)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def late_calls_in_a_fresh_program(results, index, done):
    d = Desktop()
    app = None
    step = "start"
    try:
        app = driven(d, {})
        s = main_page(app)
        step = "burst"
        version = s.invoke("plugin:app|version")["ok"]
        burst = s.execute_async(BURST_SCRIPT, BURST, timeout=180)
        expected = [r for i in range(BURST) for r in (pull_answer(f"burst{i}"), {"ok": version})]
        if burst != expected:
            results[index] = f"burst: {burst}"
            return
        # The page says nothing between the calls: each answer comes after a silence.
        for round_ in range(ROUNDS):
            step = f"round {round_}"
            began = time.monotonic()
            reply = s.invoke("pull_ollama_model", {"modelName": f"round{round_}"}, timeout=120)
            if reply != pull_answer(f"round{round_}"):
                results[index] = f"round {round_}: {reply}"
                return
            if time.monotonic() - began < LATE_SECS:
                results[index] = f"round {round_} was not late"
                return
        results[index] = "ok"
    except Exception as e:  # noqa: BLE001 - reported with the program's index
        results[index] = failure(step, e, d)
    finally:
        together(done)
        if app:
            app.close()
        d.close()


class LateCommandAnswers(unittest.TestCase):
    maxDiff = None

    def test_answers_after_long_silences_and_in_bursts_reach_the_page(self):
        ollama = SlowOllama(LATE_SECS)
        try:
            self.assertEqual(run_concurrently(late_calls_in_a_fresh_program, PROGRAMS), ["ok"] * PROGRAMS)
        finally:
            ollama.close()


class ErrorPageOllama(http.server.ThreadingHTTPServer):
    """The language-model server's port held by something that answers every pull with status 500
    and an error page of 50 MB."""

    daemon_threads = True

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                piece = "<p>Fehlerseite \u00e4\u20ac</p>\n".encode() * 4096
                self.send_response(500)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(piece) * (50_000_000 // len(piece))))
                self.end_headers()
                try:
                    for _ in range(50_000_000 // len(piece)):
                        self.wfile.write(piece)
                except OSError:
                    pass  # the client has read enough

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 11434), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class HugeErrorPage(unittest.TestCase):
    def test_the_toast_carries_a_short_text_and_the_page_keeps_answering(self):
        server = ErrorPageOllama()
        d = Desktop()
        p = None
        try:
            p = pages.MainPage(d)
            p.store("void store.pullOllamaModel('m')")
            toast = p.s.wait_for("""const t = [...document.querySelectorAll('.toast span')]
                .find(e => e.textContent.startsWith('Ollama pull fehlgeschlagen'));
                return t ? t.textContent : null;""", timeout=120)
            self.assertTrue(toast.startswith("Ollama pull fehlgeschlagen: <p>Fehlerseite \u00e4\u20ac</p>"), toast[:100])
            self.assertTrue(toast.endswith("\u2026"), toast[-100:])
            self.assertLess(len(toast), 400)
            began = time.monotonic()
            self.assertEqual(p.s.execute("return 6 * 7;"), 42)
            self.assertLess(time.monotonic() - began, 30)
        finally:
            if p:
                p.close()
            server.close()
            d.close()


class SlowProxy:
    """A loopback HTTP proxy that answers every request, CONNECT included, `secs` late with 502."""

    def __init__(self, secs):
        self.secs = secs
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.stopped = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.requests.append(head.split(b"\r\n", 1)[0].decode(errors="replace"))
            if self.stopped.wait(self.secs):
                return
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def close(self):
        self.stopped.set()
        self.sock.close()


DOWNLOAD_SECS = 20
DOWNLOADS = 2


def late_downloads_in_a_fresh_program(results, index, done):
    d = Desktop()
    proxy = SlowProxy(DOWNLOAD_SECS)
    app = None
    step = "start"
    try:
        proxy_url = f"http://127.0.0.1:{proxy.port}"
        app = driven(d, {"https_proxy": proxy_url, "HTTPS_PROXY": proxy_url, "no_proxy": "", "NO_PROXY": ""})
        s = main_page(app)
        for round_ in range(DOWNLOADS):
            step = f"download {round_}"
            began = time.monotonic()
            reply = s.invoke("download_model", {"modelName": "tiny"}, timeout=120)
            if "error" not in reply or time.monotonic() - began < DOWNLOAD_SECS:
                results[index] = f"download {round_}: {reply} after {time.monotonic() - began:.1f} s"
                return
        if len(proxy.requests) != DOWNLOADS or not all(r.startswith("CONNECT ") for r in proxy.requests):
            results[index] = f"proxy saw {proxy.requests}"
            return
        # The program lives on and answers the next call.
        step = "afterwards"
        reply = s.invoke("is_recording")
        results[index] = "ok" if reply == {"ok": False} else f"afterwards: {reply}"
    except Exception as e:  # noqa: BLE001 - reported with the program's index
        results[index] = failure(step, e, d)
    finally:
        together(done)
        if app:
            app.close()
        proxy.close()
        d.close()


class LateDownload(unittest.TestCase):
    maxDiff = None

    def test_downloads_answered_after_twenty_seconds_reach_the_page(self):
        self.assertEqual(run_concurrently(late_downloads_in_a_fresh_program, 3), ["ok"] * 3)


if __name__ == "__main__":
    harness.main()
