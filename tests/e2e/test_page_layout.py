"""Long content in the real 380-px main window: a long dictionary term wraps and keeps its
remove button reachable."""

import json
import os

import harness
from pages import PageTest

# 400 characters without a blank, as a pasted identifier or URL would be.
LONG_TERM = ("Donaudampfschifffahrtsgesellschaftskapitän" * 10)[:400]

INSIDE_WINDOW = """const r = arguments[0].getBoundingClientRect();
    return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width,
            innerWidth: innerWidth, innerHeight: innerHeight};"""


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
        harness.wait_until(lambda: json.load(open(path))["words"] == ["Murrelix"], timeout=10,
                           what="the term to leave dictionary.json")

if __name__ == "__main__":
    harness.main()
