"""Pictures of the main window for people without a desktop: drives the real program under
WebKitWebDriver on a private Xvfb and writes PNGs into <build>/screenshots/.

Usage (inside the desktop session): screenshots.py BUILD_DIR"""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402
from harness import Desktop  # noqa: E402
from pages import Home, MainPage, OllamaStub, Speech  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

TABS = ["dashboard", "general", "models", "ollama", "dictionary", "history", "about"]
THEMES = ["light", "dark"]
# The last term is longer than the window is wide, without a blank.
DICTIONARY_WORDS = ["Murrelix", "WebKitGTK", "Xvfb",
                    "Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichenherstellungsbetriebsleitung"
                    "sassistentinnenfortbildungsprogramm"]
LONG_ERROR = ("Fehler beim Löschen: /home/benutzer/.local/share/murrelix/models/ggml-large-v3-turbo.bin: "
              "Keine Berechtigung")


class Shooter:
    def __init__(self, out_dir):
        self.out = out_dir
        self.written = []

    def shot(self, page, name):
        # Transitions and the toast animation have ended, and a frame shows their end; the
        # recording's pulse and the spinner run on and are not waited for.
        page.s.execute_async("""const done = arguments[0];
            const frame = () => new Promise(r => requestAnimationFrame(() => r()));
            (async () => {
                await frame();
                for (;;) {
                    const running = document.getAnimations().filter(a => a.playState === 'running'
                        && a.effect?.getComputedTiming().endTime !== Infinity);
                    if (!running.length) break;
                    await Promise.all(running.map(a => a.finished.catch(() => null)));
                }
                await frame();
                done(true);
            })();""", timeout=60)
        path = page.screenshot(os.path.join(self.out, name + ".png"))
        self.written.append(path)
        print(f"  {os.path.relpath(path)}", flush=True)


def set_theme(page, theme):
    page.store(f"store.settings.theme = '{theme}'")
    page.s.wait_for("return document.documentElement.getAttribute('data-theme') === arguments[0]", theme)


def clear_toasts(page):
    """Clicks every toast away, as a user would."""
    for _ in range(20):
        left = page.count(".toast")
        if not left:
            return
        try:
            page.click(".toast")
        except WebDriverError:
            pass  # it went by itself between finding and clicking
        page.s.wait_for("return document.querySelectorAll('.toast').length < arguments[0]", left, timeout=30)


def wait_idle(page):
    page.wait_store("store.recordingState === 'idle'", timeout=15)


def main_window_shots(page, shooter, speech, home, theme):
    page.tab("dashboard")
    clear_toasts(page)
    shooter.shot(page, f"main-{theme}-idle")

    speech.play()
    page.click(".mic-button")
    page.wait_store("store.recordingState === 'recording'")
    page.wait_store("store.recordingDuration >= 2", timeout=30)
    shooter.shot(page, f"main-{theme}-recording")
    page.click(".recording-area .btn-danger")
    speech.wait()
    wait_idle(page)
    clear_toasts(page)

    # A real failure: the chosen model's file goes missing while the recording runs.
    model = os.path.join(home.data_dir, "models", "ggml-base.bin")
    aside = model + ".aside"
    page.click(".mic-button")
    page.wait_store("store.recordingState === 'recording'")
    os.rename(model, aside)
    try:
        page.wait_store("store.recordingDuration >= 1", timeout=30)
        page.click(".mic-button")
        page.wait_store("store.recordingState === 'error'", timeout=30)
        shooter.shot(page, f"main-{theme}-error")
    finally:
        os.rename(aside, model)
    page.click(".recording-area .btn-danger")  # "OK"
    wait_idle(page)
    clear_toasts(page)


def tab_shots(page, shooter, theme, suffix=""):
    for tab in TABS:
        page.tab(tab)
        if tab == "models":
            page.s.wait_for("return document.querySelectorAll('.model-card').length > 0")
        elif tab == "history":
            page.s.wait_for("return document.querySelectorAll('.history-entry, .dict-empty').length > 0")
        elif tab == "ollama":
            page.s.wait_for("return !!document.querySelector('.ollama-status-card .status-badge')", timeout=30)
        clear_toasts(page)
        shooter.shot(page, f"tab-{tab}-{theme}{suffix}")


def scroll_to(page, css, text):
    """Scrolls the element `css` whose text contains `text` to the middle of its scroll area."""
    page.s.execute("""[...document.querySelectorAll(arguments[0])].find(e => e.textContent.includes(arguments[1]))
        .scrollIntoView({block: 'center'});""", css, text)


def busy_shots(page, shooter, stub, theme):
    """A long error toast, a speech-model download and a clean-up model pull under way."""
    page.tab("dashboard")
    clear_toasts(page)
    page.s.execute(f"{pages.STORE}.addToast(arguments[0], 'error', 30000)", LONG_ERROR)
    shooter.shot(page, f"toast-{theme}-long-error")
    clear_toasts(page)

    # The models cannot be fetched here, so the store is put where its progress events put it.
    page.tab("models")
    page.s.wait_for("return document.querySelectorAll('.model-card').length > 0")
    page.store("(store.downloadingModel = 'small', store.downloadProgress = 42)")
    scroll_to(page, ".model-card", "small")
    shooter.shot(page, f"tab-models-{theme}-downloading")
    page.store("(store.downloadingModel = '', store.downloadProgress = 0)")

    if stub is None:
        return
    # The stub holds the pull at 40 %: the other install, update and uninstall buttons are disabled.
    stub.hold_pulls()
    try:
        page.tab("ollama")
        page.s.wait_for("return !!document.querySelector('.ollama-model-card .btn-primary')", timeout=30)
        page.click(".ollama-model-card:nth-child(2) .btn-primary")
        page.wait_text(".ollama-download-progress .progress-text", "40%")
        scroll_to(page, ".ollama-model-card", "mistral")
        shooter.shot(page, f"tab-ollama-{theme}-pulling")
    finally:
        stub.release_pulls()
    page.wait_store("store.ollamaPulling === ''")
    clear_toasts(page)


def resize(page, d, width, height):
    wid = pages.main_window(d)
    d.run(["xdotool", "windowsize", "--sync", str(wid), str(width), str(height)])
    page.s.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", width, height)


def small_window_shots(page, shooter, d, theme):
    """The window at its minimum height, and the keyboard focus on a switch."""
    resize(page, d, 380, 500)
    try:
        for tab in ("about", "general"):
            page.tab(tab)
            clear_toasts(page)
            shooter.shot(page, f"tab-{tab}-{theme}-380x500")
        # A key press moves the focus from the shortcut field to the auto-paste switch.
        d.run(["xdotool", "windowfocus", "--sync", str(pages.main_window(d))])
        page.s.execute("document.querySelector('.hotkey-capture').focus()")
        d.run(["xdotool", "key", "Tab"])
        page.s.wait_for("return document.activeElement.matches('.toggle')")
        page.s.execute("document.activeElement.scrollIntoView({block: 'center'})")
        shooter.shot(page, f"tab-general-{theme}-380x500-focus")
        page.s.execute("document.activeElement.blur()")
    finally:
        resize(page, d, 380, 770)


def cleanup_states_shots(page, shooter, theme):
    """The clean-up page with another model chosen (the installed one offers "Auswählen"), and
    with the server not installed (the install command)."""
    page.tab("ollama")
    page.wait_store("store.ollamaStatus !== null")
    chosen, status = page.store("[store.settings.ollama_model, store.ollamaStatus]")
    try:
        if status.get("running"):
            page.store("store.settings.ollama_model = 'mistral'")
            page.s.wait_for("return !!document.querySelector('.ollama-model-card .btn-secondary')")
            scroll_to(page, ".ollama-model-card", "llama3.2")
            clear_toasts(page)
            shooter.shot(page, f"tab-ollama-{theme}-other-chosen")
        page.store("store.ollamaStatus = {installed: false, running: false, models: []}")
        page.s.wait_for("return !!document.querySelector('.ollama-code')")
        clear_toasts(page)
        shooter.shot(page, f"tab-ollama-{theme}-not-installed")
    finally:
        page.s.execute(f"const store = {pages.STORE}; store.settings.ollama_model = arguments[0];"
                       "store.ollamaStatus = arguments[1];", chosen, status)


def fill_dictionary(page):
    page.tab("dictionary")
    for word in DICTIONARY_WORDS:
        page.send_keys(".dict-add input.input", word)
        page.click(".dict-add .btn-primary")
        page.s.wait_for("return [...document.querySelectorAll('.dict-word')].some(e => e.textContent === arguments[0])",
                        word)


def desktop(*size):
    d = Desktop(*size)
    # WebDriver's screenshots wait forever for a frame when compositing is off.
    d.env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    return d


def single_monitor(shooter):
    d = desktop()
    stub = OllamaStub.start(optional=True)
    if stub is None:
        print(f"  (port {pages.OLLAMA_PORT} is taken: the clean-up page shows whatever answers there)")
    try:
        home = Home(d)
        home.install_model()
        speech = Speech(d.tmp)
        page = MainPage(d, home.env)
        try:
            # One dictation first, so that the dashboard and the history have something to show.
            page.dictate(speech)
            wait_idle(page)
            fill_dictionary(page)
            for theme in THEMES:
                set_theme(page, theme)
                main_window_shots(page, shooter, speech, home, theme)
                tab_shots(page, shooter, theme)
                small_window_shots(page, shooter, d, theme)
                cleanup_states_shots(page, shooter, theme)
                busy_shots(page, shooter, stub, theme)
        finally:
            page.close()
    finally:
        if stub:
            stub.stop()
        d.close()


def two_monitors(shooter):
    d = pages.TwoMonitorDesktop.start()
    if d is None:
        print("  (Xvnc missing, from tigervnc-standalone-server: general tab with two monitors skipped)")
        return
    d.env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    try:
        page = MainPage(d, Home(d).env)
        try:
            monitors = page.s.invoke("list_monitors").get("ok") or []
            if len(monitors) < 2:
                print(f"  (the program lists {len(monitors)} monitor(s): two-monitor picture skipped)")
                return
            for theme in THEMES:
                set_theme(page, theme)
                page.tab("general")
                page.s.wait_for("return document.querySelectorAll('.setting-row select').length >= 5")
                shooter.shot(page, f"tab-general-{theme}-two-monitors")
        finally:
            page.close()
    finally:
        d.close()


def run(build_dir):
    binary = os.path.abspath(os.path.join(build_dir, "murrelix"))
    if not os.access(binary, os.X_OK):
        sys.exit(f"no program at {binary}: build first")
    os.environ["MURRELIX_BINARY"] = binary
    out = os.path.abspath(os.path.join(build_dir, "screenshots"))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    shooter = Shooter(out)
    print(f"screenshots of {binary}:")
    single_monitor(shooter)
    two_monitors(shooter)
    print(f"{len(shooter.written)} pictures in {out}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not os.environ.get("MURRELIX_SESSION"):
        sys.exit("needs the desktop session: bash tests/session/run-in-session python3 tests/e2e/screenshots.py BUILD")
    run(sys.argv[1])
