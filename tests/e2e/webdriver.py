"""A small W3C WebDriver client over the standard library, for WebKitWebDriver."""

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """Runs WebKitWebDriver on an ephemeral port; stop() ends it. Its output, and so the
    program's, goes to log_path when given."""

    def __init__(self, env=None, executable="WebKitWebDriver", log_path=None):
        self.port = free_port()
        self.log = open(log_path or os.devnull, "ab")
        self.proc = subprocess.Popen([executable, f"--port={self.port}"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 10
        while True:
            try:
                self.request("GET", "/status")
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"null")
            value = (payload or {}).get("value") or {}
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None
        return payload.get("value") if isinstance(payload, dict) else payload

    def session(self, binary, args=(), timeout=60):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.request("POST", "/session", caps, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Session:
    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def _call(self, method, path, body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    def close(self, timeout=20):
        """Ends the session. The end answers at once; one that does not within `timeout`
        seconds raises TimeoutError (a session already gone is no error)."""
        try:
            self._call("DELETE", "", timeout=timeout)
        except TimeoutError:
            raise TimeoutError(f"the session's end had no answer within {timeout} s") from None
        except urllib.error.URLError as e:
            if isinstance(e.reason, TimeoutError):
                raise TimeoutError(f"the session's end had no answer within {timeout} s") from None
        except (OSError, WebDriverError):
            pass

    # Browsing contexts
    def window_handles(self):
        return self._call("GET", "/window/handles")

    def window_handle(self):
        return self._call("GET", "/window")

    def switch_to_window(self, handle):
        self._call("POST", "/window", {"handle": handle})

    def switch_to_frame(self, frame):
        """frame: None for the top frame, an index, or an element reference."""
        self._call("POST", "/frame", {"id": frame})

    def url(self):
        return self._call("GET", "/url")

    def title(self):
        return self._call("GET", "/title")

    def navigate(self, url):
        self._call("POST", "/url", {"url": url})

    # Scripts
    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """The script's last argument is the callback that ends it."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)},
                          timeout=timeout + 5)

    def set_script_timeout(self, ms):
        self._call("POST", "/timeouts", {"script": ms})

    def find(self, css):
        return self._call("POST", "/element", {"using": "css selector", "value": css})

    def wait_for(self, script, *args, timeout=30, interval=0.05):
        """Runs `script` until it returns something truthy; returns that."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"condition not met: {script}")
            time.sleep(interval)

    # The program's bridge
    def invoke(self, name, args=None, timeout=30):
        """Calls window.murrelix.core.invoke in the current page; returns
        {"ok": value} or {"error": text}."""
        return self.execute_async(
            """const [name, args, done] = arguments;
               try {
                 window.murrelix.core.invoke(name, args ?? undefined).then(
                   v => done({ok: v === undefined ? null : v}),
                   e => done({error: typeof e === 'string' ? e : String(e && e.message || e)}));
               } catch (e) { done({thrown: String(e)}); }""",
            name, args, timeout=timeout)

    def switch_to_page(self, path_suffix, timeout=180):
        """Switches to the browsing context whose URL ends with `path_suffix` (the
        top frame); returns its handle."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                handles = self.window_handles()
            except WebDriverError:
                handles = []
            for handle in handles:
                # A page that is still being set up may refuse the switch for a moment.
                try:
                    self.switch_to_window(handle)
                    if self.url().endswith(path_suffix):
                        return handle
                except WebDriverError:
                    pass
            if time.monotonic() > deadline:
                raise TimeoutError(f"no page ending in {path_suffix}")
            time.sleep(0.1)
