"""Long content and control states in the real 380-px main window: a long dictionary term wraps
and keeps its remove button reachable, a long toast stays inside the window, disabled buttons
look disabled in both themes, the about page fits the lowest window, the cancel button does not
move the panel, the install command and the model sizes wrap only where they should, and the
native parts of the controls follow the theme."""

import json
import os

import harness
import pages
from pages import STORE, OllamaStub, PageTest

# 400 characters without a blank, as a pasted identifier or URL would be.
LONG_TERM = ("Donaudampfschifffahrtsgesellschaftskapitän" * 10)[:400]

INSIDE_WINDOW = """const r = arguments[0].getBoundingClientRect();
    return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width,
            innerWidth: innerWidth, innerHeight: innerHeight};"""


def pointer_over(page, element):
    """Moves the real pointer onto the middle of `element`."""
    page.s._call("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "duration": 0, "origin": element, "x": 0, "y": 0}]}]})


def pointer_away(page):
    page.s._call("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": 1, "y": 1}]}]})


# Resolves once the element's pointer state is `hovered`, two frames have been drawn with it,
# and no animation or transition of the element or inside it runs any more.
SETTLED = """const [el, hovered, done] = arguments;
    const frame = () => new Promise(r => requestAnimationFrame(() => r()));
    (async () => {
        while (el.matches(':hover') !== hovered) await frame();
        await frame();
        await frame();
        for (;;) {
            const running = el.getAnimations({subtree: true}).filter(a => a.playState === 'running');
            if (!running.length) break;
            await Promise.all(running.map(a => a.finished.catch(() => null)));
        }
        done(true);
    })();"""


def settled(page, element, hovered):
    page.s.execute_async(SETTLED, element, hovered)


LOOK = """const s = getComputedStyle(arguments[0]);
    return {opacity: s.opacity, cursor: s.cursor, background: s.backgroundColor, color: s.color,
            border: s.borderTopColor, transform: s.transform};"""


class PageLayout(PageTest):

    def box(self, element):
        return self.page.s.execute(INSIDE_WINDOW, element)

    def assertInsideWindow(self, box, margin=0):
        self.assertGreaterEqual(box["left"], margin - 0.5, box)
        self.assertGreaterEqual(box["top"], -0.5, box)
        self.assertLessEqual(box["right"], box["innerWidth"] - margin + 0.5, box)
        self.assertLessEqual(box["bottom"], box["innerHeight"] + 0.5, box)

    def test_a_long_term_wraps_and_its_remove_button_stays_reachable(self):
        p = self.start()
        p.tab("dictionary")
        p.send_keys(".dict-add input.input", "Murrelix")
        p.click(".dict-add .btn-primary")
        p.send_keys(".dict-add input.input", LONG_TERM)
        p.click(".dict-add .btn-primary")
        p.s.wait_for("return document.querySelectorAll('.dict-item').length === 2")

        buttons = p.s.execute("""return [...document.querySelectorAll('.dict-item .dict-remove')].map(b => {
            b.scrollIntoView({block: 'nearest'}); return b; });""")
        for button in buttons:
            box = self.box(button)
            self.assertInsideWindow(box)
            # Nothing covers or clips it: the mouse meets the button itself.
            self.assertTrue(p.s.execute("""const b = arguments[0], r = b.getBoundingClientRect();
                return b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));""",
                                        button))
        self.assertLessEqual(self.box(p.s.find(".dict-list"))["right"], self.box(p.s.find(".tab-content"))["right"])

        p.click_nth(".dict-item .dict-remove", 1)
        p.s.wait_for("return document.querySelectorAll('.dict-item').length === 1")
        self.assertEqual(p.texts(".dict-word"), ["Murrelix"])
        path = os.path.join(self.home.config_dir, "dictionary.json")
        harness.wait_until(lambda: json.load(open(path))["words"] == ["Murrelix"], timeout=30,
                           what="the term to leave dictionary.json")

    def test_a_long_toast_stays_inside_the_window(self):
        p = self.start()
        messages = [
            "Fehler beim Herunterladen: Die Verbindung zum Server wurde unterbrochen, bevor die "
            "Modelldatei vollständig empfangen war. Bitte später erneut versuchen.",
            "Fehler beim Löschen: /home/benutzer/.local/share/murrelix/models/ggml-large-v3-turbo.bin",
        ]
        for message in messages:
            with self.subTest(message=message[:30]):
                p.s.execute(f"{STORE}.addToast(arguments[0], 'error', 20000)", message)
                p.s.wait_for("return [...document.querySelectorAll('.toast')].some("
                             "t => t.textContent.trim() === arguments[0])", message)
                toast = p.s.execute("return [...document.querySelectorAll('.toast')].find("
                                    "t => t.textContent.trim() === arguments[0])", message)
                # The entry animation moves and scales it.
                settled(p, toast, False)
                box = self.box(toast)
                # 24 px from the right as the styles say, and as much from the left in this window.
                self.assertInsideWindow(box, margin=24)
                self.assertAlmostEqual(box["right"], box["innerWidth"] - 24, delta=0.5)
                self.assertLessEqual(box["width"], 360.5)
                # The text stays inside its coloured box.
                text = p.s.execute("return arguments[0].querySelector('span')", toast)
                self.assertLessEqual(self.box(text)["right"], box["right"] + 0.5)
                self.assertLessEqual(p.s.execute("return arguments[0].scrollWidth - arguments[0].clientWidth",
                                                 toast), 0)
                p.s.execute(f"{STORE}.toasts.splice(0)")

    def resize(self, p, width, height):
        """Sizes the main window as a window manager would and waits until the page has the size."""
        wid = pages.main_window(self.d)
        self.d.run(["xdotool", "windowsize", "--sync", str(wid), str(width), str(height)])
        p.s.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", width, height)

    def test_the_about_page_starts_at_the_top_in_the_lowest_window(self):
        p = self.start()
        p.tab("about")
        content = p.s.find(".about-content")
        # top gap, bottom gap, scrolled, scrollable
        placement = """const c = arguments[0], r = c.getBoundingClientRect();
            const first = c.firstElementChild.getBoundingClientRect(), last = c.lastElementChild.getBoundingClientRect();
            return {above: first.top - r.top, below: r.bottom - last.bottom, scrollTop: c.scrollTop,
                    overflow: c.scrollHeight - c.clientHeight};"""
        # In the window's own height the page stands in the middle.
        tall = p.s.execute(placement, content)
        self.assertLessEqual(tall["overflow"], 0, tall)
        self.assertAlmostEqual(tall["above"], tall["below"], delta=1.5)

        self.resize(p, 380, 500)
        logo = p.s.find(".about-logo")
        box, area = self.box(logo), self.box(content)
        self.assertGreaterEqual(box["top"], area["top"] - 0.5, (box, area))
        self.assertLessEqual(box["bottom"], area["bottom"] + 0.5, (box, area))
        low = p.s.execute(placement, content)
        self.assertEqual(low["scrollTop"], 0, low)
        self.assertGreater(low["overflow"], 0, low)
        # The rest is reached by scrolling.
        p.s.execute("arguments[0].scrollTop = arguments[0].scrollHeight", content)
        last = self.box(p.s.find(".about-copyright"))
        area = self.box(content)
        self.assertLessEqual(last["bottom"], area["bottom"] + 0.5, (last, area))

    def test_the_cancel_button_does_not_move_the_panel(self):
        p = self.start()
        top = "return document.querySelector('.tabs').getBoundingClientRect().top"
        idle = p.s.execute(top)
        for state in ("recording", "error", "idle"):
            with self.subTest(state=state):
                p.store(f"store.recordingState = '{state}'")
                p.s.wait_for("return document.querySelectorAll('.recording-area .btn').length === arguments[0]",
                             0 if state == "idle" else 1)
                self.assertAlmostEqual(p.s.execute(top), idle, delta=0.5)
                if state != "idle":
                    button, area = self.box(p.s.find(".recording-area .btn")), self.box(p.s.find(".recording-area"))
                    self.assertLessEqual(button["bottom"], area["bottom"] + 0.5, (button, area))

    def test_the_install_command_breaks_only_at_its_blanks(self):
        p = self.start()
        p.tab("ollama")
        # The tab asks the program first; its answer must not replace the status set here.
        p.wait_store("store.ollamaStatus !== null")
        p.store("store.ollamaStatus = {installed: false, running: false, models: []}")
        code = p.s.wait_for("return document.querySelector('.ollama-code')")
        # The line each character stands on, from its own box.
        lines = p.s.execute("""const walker = document.createTreeWalker(arguments[0], NodeFilter.SHOW_TEXT);
            const out = []; let node;
            while ((node = walker.nextNode())) {
                for (let i = 0; i < node.length; i++) {
                    const range = document.createRange();
                    range.setStart(node, i); range.setEnd(node, i + 1);
                    const r = range.getClientRects()[0];
                    out.push([node.data[i], r ? Math.round(r.top) : null]);
                }
            }
            return out;""", code)
        text = "".join(c for c, _ in lines)
        self.assertEqual(text, p.store("document.querySelector('.ollama-code').textContent"))
        tops = [t for c, t in lines if c != " "]
        self.assertGreater(len(set(tops)), 1, "the command fits on one line here: nothing to check")
        words = text.split(" ")
        position = 0
        for word in words:
            word_tops = {t for _, t in lines[position:position + len(word)]}
            self.assertEqual(len(word_tops), 1, f"{word!r} is broken across lines")
            position += len(word) + 1
        self.assertLessEqual(p.s.execute("return arguments[0].scrollWidth - arguments[0].clientWidth", code), 0)

    def test_model_sizes_stay_on_one_line(self):
        p = self.start()
        p.tab("ollama")
        p.wait_store("store.ollamaStatus !== null")
        p.store("""store.ollamaStatus = {installed: true, running: true, models: [
            {name: 'llama3.2:latest', size_gb: 1.9, modified_at: '2026-11-30'},
            {name: 'phi3:mini', size_gb: 2.2, modified_at: '2026-11-29'}]}""")
        p.s.wait_for("return document.querySelectorAll('.ollama-model-card').length === 4")
        # With another model chosen, the installed ones offer "Auswählen" beside their icons.
        for chosen, theme in (("llama3.2", "light"), ("mistral", "dark"), ("gemma2:2b", "light")):
            p.store(f"(store.settings.theme = '{theme}', store.settings.ollama_model = '{chosen}')")
            p.s.wait_for("return document.documentElement.getAttribute('data-theme') === arguments[0]", theme)
            p.s.wait_for("return document.querySelector('.ollama-model-card.active .ollama-model-name')"
                         ".textContent === arguments[0]", chosen)
            sizes = p.s.execute("""return [...document.querySelectorAll('.ollama-model-size')].map(e => {
                const range = document.createRange(); range.selectNodeContents(e);
                const tops = new Set([...range.getClientRects()].map(r => Math.round(r.top)));
                return [e.textContent, tops.size];});""")
            self.assertEqual(sizes, [["2 GB", 1], ["4 GB", 1], ["2.3 GB", 1], ["1.6 GB", 1]], chosen)
            # Nothing sticks out of its card.
            fits = p.s.execute("""return [...document.querySelectorAll('.ollama-model-card')].map(
                c => c.querySelector('.ollama-model-row').scrollWidth <= c.clientWidth);""")
            self.assertEqual(fits, [True] * 4, chosen)

    def test_native_controls_follow_the_theme(self):
        p = self.start()
        for theme in ("dark", "light"):
            p.store(f"store.settings.theme = '{theme}'")
            p.s.wait_for("return document.documentElement.getAttribute('data-theme') === arguments[0]", theme)
            self.assertEqual(p.s.execute("return getComputedStyle(document.documentElement).colorScheme"), theme)

    def disabled_look(self, p, css):
        """The look of the disabled button `css` before and while the pointer is over it."""
        button = p.s.find(css)
        self.assertTrue(p.s.execute("arguments[0].scrollIntoView({block: 'center'}); return arguments[0].disabled",
                                    button), css)
        pointer_away(p)
        settled(p, button, False)
        before = p.s.execute(LOOK, button)
        pointer_over(p, button)
        settled(p, button, True)
        during = p.s.execute(LOOK, button)
        pointer_away(p)
        return before, during

    def check_disabled(self, p, css):
        before, during = self.disabled_look(p, css)
        self.assertLessEqual(float(before["opacity"]), 0.6, f"{css}: {before}")
        self.assertEqual(before["cursor"], "default", css)
        self.assertEqual(during, before, f"{css} changes under the pointer")

    def test_disabled_buttons_look_disabled_in_both_themes(self):
        stub = OllamaStub.start()
        p = self.start()
        try:
            # The pointer really hovers: an enabled button lifts under it.
            p.tab("dictionary")
            p.send_keys(".dict-add input.input", "Wort")
            add = p.s.find(".dict-add .btn-primary")
            pointer_away(p)
            settled(p, add, False)
            rest = p.s.execute(LOOK, add)
            pointer_over(p, add)
            settled(p, add, True)
            self.assertNotEqual(p.s.execute(LOOK, add), rest, "the pointer does not hover here")
            self.assertEqual(rest["cursor"], "pointer")
            self.assertEqual(float(rest["opacity"]), 1.0)
            p.s.execute("const i = document.querySelector('.dict-add input.input');"
                        "i.value = ''; i.dispatchEvent(new Event('input'));")

            stub.hold_pulls()
            for theme in ("light", "dark"):
                with self.subTest(theme=theme):
                    p.store(f"store.settings.theme = '{theme}'")
                    p.s.wait_for("return document.documentElement.getAttribute('data-theme') === arguments[0]", theme)
                    p.tab("dictionary")
                    self.check_disabled(p, ".dict-add .btn-primary")
                    # While a pull runs, the other install buttons and the installed model's
                    # update and uninstall buttons are disabled.
                    p.tab("ollama")
                    p.wait_text(".ollama-status-card .status-badge", "Ollama ist bereit")
                    if not p.store("store.ollamaPulling"):
                        p.click(".ollama-model-card:nth-child(2) .btn-primary")
                        p.wait_store("store.ollamaPulling === 'mistral'")
                    for css in (".ollama-model-card.active .btn-secondary", ".ollama-model-card.active .btn-danger",
                                ".ollama-model-card:nth-child(3) .btn-primary"):
                        self.check_disabled(p, css)
        finally:
            stub.stop()


if __name__ == "__main__":
    harness.main()
