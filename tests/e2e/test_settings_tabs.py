"""The settings panel in the real program: every tab, the input device and shortcut settings,
the speech-model cards, the clean-up page against a stub language-model server, and the
history with copy, delete and clear."""

import json
import os
import unittest

import harness
import pages
from harness import wait_until
from pages import Home, MainPage, OllamaStub, PageTest

OLD_HOTKEY, OLD_KEYS = "ctrl+alt+shift+f9", "ctrl+alt+shift+F9"
NEW_HOTKEY, NEW_KEYS = "ctrl+alt+shift+f10", "ctrl+alt+shift+F10"

# WebDriver key codes: modifiers stay held until the end of one send-keys call.
CTRL, ALT, SHIFT, F10, ESCAPE = "\ue009", "\ue00a", "\ue008", "\ue03a", "\ue00c"


class SettingsTabs(PageTest):

    def test_each_tab_opens_and_shows_its_content(self):
        p = self.start()
        tabs = [  # tab, tooltip and title, what its content holds
            ("general", "Allgemein", ".tab-content .hotkey-capture"),
            ("models", "Sprachmodell", ".tab-content .model-card"),
            ("ollama", "Textbereinigung", ".tab-content .ollama-status-card"),
            ("dictionary", "Wörterbuch", ".tab-content .dict-add input.input"),
            ("history", "Verlauf", ".tab-content .dict-empty"),
            ("about", "Über Murrelix", ".tab-content.about-content .about-title"),
            ("dashboard", "Dashboard", ".dashboard .dashboard-stats"),
        ]
        self.assertEqual(p.s.execute("return [...document.querySelectorAll('.tabs .tab')].map(t => t.dataset.tab)"),
                         ["dashboard", "general", "models", "ollama", "dictionary", "history", "about"])
        for tab, title, content in tabs:
            with self.subTest(tab=tab):
                p.tab(tab)
                p.s.wait_for("return !!document.querySelector(arguments[0])", content)
                self.assertEqual(p.s.execute("return document.querySelector(arguments[0]).title",
                                             f'.tab[data-tab="{tab}"]'), title)
                self.assertEqual(p.count(".tabs .tab.active"), 1)
                if tab == "dashboard":
                    self.assertIsNone(p.text(".tab-title"))
                    self.assertEqual(p.texts(".stat-card .stat-label"), ["Heute", "Gesamt", "Wörter", "Dauer"])
                    self.assertEqual(p.texts(".stat-card .stat-value"), ["0", "0", "0", "0s"])
                else:
                    self.assertEqual(p.text(".tab-title"), title)
                    self.assertEqual(p.count(".dashboard"), 0)
        p.tab("about")
        self.assertEqual(p.text(".about-title"), "Murrelix")
        self.assertEqual(p.text(".about-version"), "Version 1.0")
        p.tab("dictionary")
        self.assertEqual(p.text(".dict-empty"), "Noch keine Wörter hinzugefügt.")
        p.tab("general")
        self.assertEqual(p.texts(".setting-row .label")[:1], ["Eingabegerät"])

    def test_choosing_an_input_device_stores_its_id(self):
        p = self.start()
        p.tab("general")
        select = ".setting-row:first-child select.select"
        options = p.s.wait_for("""const o = [...document.querySelectorAll(arguments[0] + ' option')]
            .map(o => [o.value, o.textContent.trim()]); return o.length > 1 ? o : null;""", select)
        self.assertEqual(options[0], ["", "Standard"])
        self.assertIn(["murrelix_mic", "Murrelix-Mikrofon (Standard)"], options)
        self.assertNotIn("murrelix_speaker.monitor", [v for v, _ in options])
        p.select(select, "murrelix_mic")
        self.stored("audio_device", "murrelix_mic")
        self.assertEqual(p.store("store.settings.audio_device"), "murrelix_mic")
        # Back to the system default: the empty id.
        p.select(select, "")
        self.stored("audio_device", "")

    def test_overlay_monitor_row_only_with_two_monitors(self):
        p = self.start()
        p.tab("general")
        self.settings_panel_asked(p)
        self.assertNotIn("Aufnahme-Overlay Monitor", p.texts(".setting-row .label"))
        p.close()
        self.page = None

        two = pages.TwoMonitorDesktop.start()
        if two is None:
            self.skipTest("Xvnc (tigervnc-standalone-server) missing")
        try:
            page = MainPage(two, Home(two).env)
            try:
                page.tab("general")
                self.settings_panel_asked(page)
                select = ".setting-row:nth-child(2) select.select"
                # The row comes with the panel's next render, which a busy machine may hold up.
                page.wait_text(".setting-row:nth-child(2) .label", "Aufnahme-Overlay Monitor", timeout=60)
                options = page.s.wait_for("""const o = [...document.querySelectorAll(arguments[0] + ' option')]
                    .map(o => [o.value, o.textContent]); return o.length > 1 ? o : null;""", select, timeout=60)
                self.assertEqual(options, [["-1", "Standard (primärer Monitor)"],
                                           ["0", "VNC-0 (1920x1080) "], ["1", "VNC-1 (1920x1080) "]])
                page.select(select, "1")
                wait_until(lambda: self.read_settings(two).get("overlay_monitor") == 1, timeout=30,
                           what="overlay_monitor 1 in settings.json")
            finally:
                page.close()
        finally:
            two.close()

    @staticmethod
    def settings_panel_asked(page):
        """Waits until the settings panel has its input devices and monitors: it asks for the
        monitors once the devices are there, and a call of the test's own, made after that,
        comes back after the panel's. Then one frame shows the answer."""
        page.s.wait_for("return [...document.querySelectorAll('option')].some("
                        "o => o.textContent.toLowerCase().includes('murrelix'))", timeout=60)
        page.s.invoke("list_monitors")
        page.s.execute_async("const done = arguments[0]; requestAnimationFrame(() => done(true));")

    @staticmethod
    def read_settings(desktop):
        try:
            with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "murrelix", "settings.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def test_shortcut_capture_registers_the_new_shortcut(self):
        self.home.install_model()  # the new shortcut's recording needs it
        p = self.start(hotkey=OLD_HOTKEY)
        p.tab("general")
        p.click(".hotkey-capture")
        p.s.wait_for("return document.querySelector('.hotkey-capture').classList.contains('capturing')")
        self.assertEqual(p.text(".hotkey-capture .capture-hint"), "Tastenkombination drücken...")
        # Escape keeps the old shortcut; a lone letter is ignored and capturing goes on.
        p.send_keys(".hotkey-capture", ESCAPE)
        self.assertEqual(p.text(".hotkey-capture"), OLD_HOTKEY)
        p.click(".hotkey-capture")
        p.send_keys(".hotkey-capture", "a")
        self.assertEqual(p.text(".hotkey-capture"), "Tastenkombination drücken...")
        p.send_keys(".hotkey-capture", CTRL + ALT + SHIFT + F10)
        p.wait_text(".hotkey-capture", NEW_HOTKEY)
        self.assertEqual(p.text(".app-footer .hotkey-badge"), NEW_HOTKEY)
        self.stored("hotkey", NEW_HOTKEY)

        p.s.execute_async("""const done = arguments[0]; window.__toggles = 0;
            window.murrelix.event.listen('toggle-recording', () => window.__toggles++).then(() => done(1));""")
        # The old combination no longer reaches the page; the new one does. Keys reach the
        # program in the order pressed, so an event of the old one would have come first.
        self.d.run(["xdotool", "key", OLD_KEYS])
        self.d.run(["xdotool", "key", NEW_KEYS])
        p.s.wait_for("return window.__toggles >= 1", timeout=30)
        p.wait_store("store.recordingState === 'recording'", timeout=30)
        self.assertEqual(p.s.execute("return window.__toggles"), 1)
        p.click(".recording-area .btn-danger")
        p.wait_toast("Aufnahme abgebrochen")
        self.assertEqual(p.store("store.recordingState"), "idle")

    def test_models_tab_and_deleting_the_chosen_model(self):
        self.home.install_model()
        p = self.start()
        self.assertEqual(p.text(".dashboard-model .model-value"), "base")
        p.tab("models")
        p.s.wait_for("return document.querySelectorAll('.model-card').length === 5")
        names = p.texts(".model-card .model-name")
        self.assertEqual(len(names), 5)
        self.assertIn("base", names)
        self.assertEqual(p.texts(".model-card.active .model-name"), ["base"])
        self.assertEqual(p.text(".model-card.active .badge-active"), "Aktiv")
        self.assertEqual(p.texts(".model-card.active .model-actions .btn"), ["Löschen"])
        self.assertEqual(p.count(".model-card:not(.active) .model-actions .btn-primary"), 4)

        p.click(".model-card.active .model-actions .btn-danger")
        p.wait_toast('Modell "base" gelöscht')
        p.wait_text(".model-card.active .model-actions .btn", "Herunterladen")
        self.assertFalse(os.path.exists(os.path.join(self.home.data_dir, "models", "ggml-base.bin")))
        p.tab("dashboard")
        p.wait_text(".dashboard-model .model-value", p.catalogue("dashboard.noModel"))
        self.assertEqual(p.text(".dashboard-model .model-value"), "Kein Modell")
        self.assertTrue(p.s.execute("return document.querySelector('.model-value').classList.contains('model-missing')"))

    def test_cleanup_tab_with_a_stub_server(self):
        stub = OllamaStub.start()
        try:
            p = self.start()
            p.tab("ollama")
            p.wait_text(".ollama-status-card .status-badge", "Ollama ist bereit")
            self.assertIn("status-success", p.s.execute("return document.querySelector('.status-badge').className"))
            self.assertIn(("GET", "/api/tags", None), stub.requests)
            self.assertEqual(p.texts(".ollama-model-card .ollama-model-name"),
                             ["llama3.2", "mistral", "phi3:mini", "gemma2:2b"])
            # The server's llama3.2:latest is the chosen entry; "mistral" is not installed.
            self.assertEqual(p.text(".ollama-model-card.active .ollama-model-meta .status-text-small"),
                             "Aktiv, aktuelle Version")
            self.assertEqual(p.text(".ollama-model-card.active .ollama-model-date"), "2026-11-30")
            self.assertEqual(p.text(".ollama-model-card.active .ollama-model-size-info"), "1.9 GB")
            self.assertEqual(p.count(".ollama-model-meta"), 1)

            toggles = ".setting-row.toggle-row .toggle"
            self.assertEqual(p.count(toggles), 2)
            p.click_nth(toggles, 0)
            self.stored("ollama_enabled", True)
            p.click_nth(toggles, 1)
            self.stored("tone_filter", True)
            self.assertEqual(p.count(toggles + ".active"), 2)
            p.click_nth(toggles, 0)
            self.stored("ollama_enabled", False)
            self.assertEqual(self.home.settings()["tone_filter"], True)
        finally:
            stub.stop()

    def test_history_copy_delete_and_clear(self):
        self.home.install_model()
        p = self.start()
        p.tab("history")
        self.assertEqual(p.text(".dict-empty"), "Noch keine Transkriptionen vorhanden.")
        for _ in range(2):
            self.assertEqual(p.dictate(self.speech), "done")
            p.wait_store("store.recordingState === 'idle'", timeout=30)
        # Listed only after the next click on the tab.
        self.assertEqual(p.count(".history-entry"), 0)
        p.tab("history")
        p.s.wait_for("return document.querySelectorAll('.history-entry').length === 2")
        self.assertEqual(p.text(".history-count"), "2 Einträge")
        stored = self.home.history()["entries"]
        self.assertEqual(p.texts(".history-entry .history-text"), [e["raw_text"] for e in stored])
        self.assertEqual(p.texts(".history-entry .history-model"), ["base", "base"])
        self.assertRegex(p.text(".history-entry .history-duration"), r"^\d+\.\ds$")

        # Copy puts the shown text on the clipboard, replacing what was there.
        holder = pages.set_clipboard(self.d, "vorher")
        wait_until(lambda: pages.clipboard(self.d) == "vorher", what="the clipboard to change")
        p.click(".history-entry .history-actions .btn-secondary")
        p.wait_toast("In Zwischenablage kopiert")
        holder.wait(5)
        shown = p.text(".history-entry .history-text")
        self.assertTrue(shown)
        wait_until(lambda: pages.clipboard(self.d, timeout=1) == shown, what="the copied text on the clipboard")

        # Delete removes that entry and reloads the list.
        p.click(".history-entry .dict-remove")
        p.s.wait_for("return document.querySelectorAll('.history-entry').length === 1")
        remaining = self.home.history()["entries"]
        self.assertEqual([e["id"] for e in remaining], [stored[1]["id"]])
        self.assertEqual(p.text(".history-count"), "1 Einträge")

        p.click(".history-header .btn-danger")
        p.wait_toast("Verlauf gelöscht")
        p.wait_text(".dict-empty", "Noch keine Transkriptionen vorhanden.")
        self.assertEqual(self.home.history()["entries"], [])


if __name__ == "__main__":
    harness.main()
