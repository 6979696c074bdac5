"""Long content and control states in the real 380-px main window: a long dictionary term wraps
and keeps its remove button reachable, a long toast stays inside the window, and disabled
buttons look disabled in both themes."""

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
