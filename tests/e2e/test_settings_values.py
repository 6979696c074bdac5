"""Values typed into the settings pages of the real program: a maximum recording duration that
the program's settings reader would refuse is refused by the page, and never blocks later saves
or cuts the next dictation short."""

import harness
from pages import PageTest

SAVE_ERROR = "Fehler beim Speichern der Einstellungen"
FIELD = ".duration-input input.input"

# WebDriver key codes.
BACKSPACE, TAB = "\ue003", "\ue004"


class DurationField(PageTest):

    def type_duration(self, p, text):
        """Replaces the field's text as a user does and leaves the field, which commits it.
        (Ctrl+A does not select the field's text under WebDriver; the caret is at the end.)"""
        p.send_keys(FIELD, BACKSPACE * 8 + text + TAB)

    def choose_theme(self, p, theme):
        p.s.execute("""const s = [...document.querySelectorAll('select.select')]
                .find(s => [...s.options].some(o => o.value === 'dark'));
            s.value = arguments[0];
            s.dispatchEvent(new Event('change', {bubbles: true}));""", theme)

    def save_errors(self, p):
        return [t for t in p.toasts() if t[1] == SAVE_ERROR]

    def count_saves(self, p):
        """Counts the store's saves as they begin and as they end."""
        p.store("""(() => {
            window.__saves = {begun: 0, ended: 0};
            store.$onAction(({name, after, onError}) => {
                if (name !== 'saveSettings') return;
                window.__saves.begun++;
                const end = () => window.__saves.ended++;
                after(end);
                onError(end);
            });
            return true;
        })()""")

    def saves_ended(self, p):
        """Waits until every save begun so far has ended (its error toast shown)."""
        p.s.wait_for("return window.__saves.begun === window.__saves.ended", timeout=30)

    def test_a_refused_maximum_never_blocks_later_saves(self):
        self.home.install_model()
        p = self.start()
        p.tab("general")
        self.assertEqual(p.s.execute("return document.querySelector(arguments[0]).value", FIELD), "300")
        self.count_saves(p)
        for text, theme in (("30.5", "dark"), ("", "light"), ("abc", "dark")):
            with self.subTest(typed=text):
                self.type_duration(p, text)
                p.wait_toast(SAVE_ERROR)
                self.saves_ended(p)
                self.assertEqual(self.save_errors(p), [["toast-error", SAVE_ERROR]])
                self.assertEqual(p.store("store.settings.max_duration_secs"), 300)
                self.assertEqual(p.s.execute("return document.querySelector(arguments[0]).value", FIELD), "300")

                self.choose_theme(p, theme)
                self.stored("theme", theme)
                self.assertEqual(self.home.settings()["max_duration_secs"], 300)
                self.saves_ended(p)
                self.assertEqual(len(self.save_errors(p)), 1, "the theme's save failed too")

                # The next dictation runs until it is stopped.
                self.speech.play()
                p.click(".mic-button")
                p.wait_store("store.recordingState === 'recording'")
                # The page checks the limit at each second it counts.
                p.wait_store("store.recordingDuration >= 2 || store.recordingState !== 'recording'", timeout=30)
                self.assertEqual(p.store("store.recordingState"), "recording", "the dictation was cut short")
                p.click(".mic-button")
                self.speech.wait()
                p.wait_store("store.recordingState === 'done'", timeout=60)
                p.wait_store("store.recordingState === 'idle'", timeout=30)
                harness.wait_until(lambda: not self.save_errors(p), timeout=30, what="the error toast to go")

        # A whole number is still taken and saved as typed.
        self.type_duration(p, "45")
        self.stored("max_duration_secs", 45)
        self.assertEqual(p.store("store.settings.max_duration_secs"), 45)
        self.assertEqual(self.save_errors(p), [])


if __name__ == "__main__":
    harness.main()
