"""The main window as a screen reader finds it: the real program on a desktop with the
accessibility bus, its tree and events read over AT-SPI, the way a screen reader reads them."""

import os
import sys

try:
    import gi
except ImportError:
    # The AT-SPI bindings are the system's; another interpreter on the path goes without them.
    SYSTEM_PYTHON = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.access(SYSTEM_PYTHON, os.X_OK):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, *sys.argv])
    raise

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

import time
import unittest

import harness
from pages import Home, MainPage, Speech

LIVE = ("polite", "assertive")


class Reader:
    """A client of the desktop's accessibility bus: finds the program's page in the tree and keeps
    the events a screen reader listens to."""

    KINDS = ("object:text-changed:insert", "object:children-changed:add", "object:property-change:accessible-name",
             "object:state-changed:selected")

    def __init__(self, desktop, address):
        # The bindings read where the bus is when they start.
        os.environ.update({"AT_SPI_BUS_ADDRESS": address, "DBUS_SESSION_BUS_ADDRESS": desktop.bus,
                           "DISPLAY": desktop.display})
        Atspi.init()
        self.context = GLib.MainContext.default()
        self.events = []
        self.listener = Atspi.EventListener.new(self._on_event)
        for kind in self.KINDS:
            self.listener.register(kind)

    def close(self):
        for kind in self.KINDS:
            self.listener.deregister(kind)

    # -- events ---------------------------------------------------------------------------------

    def _live(self, acc):
        """The politeness of the live region `acc` is in, or None."""
        # An object may be gone by the time its event arrives.
        try:
            for _ in range(30):
                if acc is None:
                    return None
                attributes = acc.get_attributes() or {}
                for key in ("live", "container-live"):
                    if attributes.get(key) in LIVE:
                        return attributes[key]
                acc = acc.get_parent()
        except GLib.Error:
            pass
        return None

    def _text(self, acc):
        try:
            if "Text" in acc.get_interfaces():
                return acc.get_text(0, -1)
            return acc.get_name() or ""
        except GLib.Error:
            return ""

    def _on_event(self, event):
        source = event.source
        if event.type.startswith("object:children-changed"):
            child = event.any_data
            text, live = (self._text(child), self._live(child)) if child is not None else ("", None)
        elif event.type.startswith("object:text-changed"):
            text, live = event.any_data or "", self._live(source)
        else:
            text, live = self._text(source), self._live(source)
        try:
            role = source.get_role_name()
        except GLib.Error:
            role = "?"
        self.events.append({"type": event.type, "role": role, "text": text, "live": live})

    def pump(self):
        while self.context.pending():
            self.context.iteration(False)

    def wait(self, fn, timeout=60, what="an accessibility event"):
        """Delivers events until `fn()` holds."""
        deadline = time.monotonic() + timeout
        while True:
            self.pump()
            value = fn()
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {what}")
            self.context.iteration(False) or time.sleep(0.02)

    def announced(self, text, since=0):
        """The events from `since` on that put `text` into a live region."""
        return [e for e in self.events[since:] if e["live"] and text in e["text"]]

    # -- tree -----------------------------------------------------------------------------------

    def application(self, pid, timeout=60):
        desktop = Atspi.get_desktop(0)

        def probe():
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                try:
                    if app is not None and app.get_process_id() == pid:
                        return app
                except GLib.Error:
                    continue
            return None
        return self.wait(probe, timeout, "the program on the accessibility bus")

    def find_all(self, root, predicate, limit=5000):
        found, todo, seen = [], [root], 0
        while todo and seen < limit:
            acc = todo.pop(0)
            seen += 1
            try:
                if predicate(acc):
                    found.append(acc)
                todo.extend(c for c in (acc.get_child_at_index(i) for i in range(acc.get_child_count())) if c)
            except GLib.Error:
                continue
        return found

    def find(self, root, role, name=None, timeout=60):
        """Waits for a node of `role` (and `name`, a text or a test) below `root`."""
        def matches(acc):
            if acc.get_role() != role:
                return False
            return name is None or (name(acc.get_name()) if callable(name) else acc.get_name() == name)
        return self.wait(lambda: (self.find_all(root, matches) or [None])[0], timeout,
                         f"a {role.value_nick} named {name!r}")

    def selected(self, acc):
        return acc.get_state_set().contains(Atspi.StateType.SELECTED)


class ScreenReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = harness.Desktop()
        address = cls.d.start_accessibility_bus()
        cls.reader = Reader(cls.d, address)
        cls.home = Home(cls.d)
        cls.speech = Speech(cls.d.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.reader.close()
        cls.d.close()

    def setUp(self):
        self.home.reset()
        self.home.install_model()
        self.page = MainPage(self.d, self.home.env)
        self.addCleanup(self.page.close)
        self.Role = Atspi.Role
        app = self.reader.application(self.page.pid)
        self.doc = self.reader.find(app, self.Role.DOCUMENT_WEB)

    def test_tabs_shortcut_field_and_progress_bar(self):
        r, Role, p = self.reader, self.Role, self.page
        tab_list = r.find(self.doc, Role.PAGE_TAB_LIST)
        tabs = r.find_all(tab_list, lambda a: a.get_role() == Role.PAGE_TAB)
        self.assertEqual([t.get_name() for t in tabs], ["Dashboard", "Allgemein", "Sprachmodell", "Textbereinigung",
                                                        "Wörterbuch", "Verlauf", "Über Murrelix"])
        self.assertEqual([t.get_name() for t in tabs if r.selected(t)], ["Dashboard"])

        p.tab("general")
        r.wait(lambda: [t.get_name() for t in tabs if r.selected(t)] == ["Allgemein"], what="the general tab selected")
        r.find(self.doc, Role.SCROLL_PANE, "Allgemein")
        # The shortcut field is read with its label before what it shows.
        field = r.find(self.doc, Role.PUSH_BUTTON, lambda n: "ctrl+space" in n)
        self.assertEqual(field.get_name(), "Tastenkürzel ctrl+space")

        p.tab("models")
        # Each row's buttons say which model they act on.
        r.find(self.doc, Role.PUSH_BUTTON, "Herunterladen tiny")
        r.find(self.doc, Role.PUSH_BUTTON, "Löschen base")
        p.store("(store.downloadingModel = 'small', true)")
        p.s.execute("return window.murrelix.event.emit('model-download-progress', 42)")
        bar = r.find(self.doc, Role.PROGRESS_BAR, "small")
        r.wait(lambda: bar.get_current_value() == 42, what="the progress bar at 42")
        self.assertEqual((bar.get_minimum_value(), bar.get_maximum_value()), (0, 100))

    def test_a_dictation_is_heard(self):
        # The state label under the microphone button and the success toast, as a screen reader
        # is told of them: each text put into a live region.
        r, p = self.reader, self.page
        since = len(r.events)
        self.speech.play()
        p.click(".mic-button")
        r.wait(lambda: r.announced(p.catalogue("recording.recording"), since), what="the recording label")
        p.wait_store("store.recordingDuration >= 2", timeout=20)
        p.click(".mic-button")
        self.speech.wait()
        p.wait_store("store.recordingState === 'done' || store.recordingState === 'error'", timeout=60)
        self.assertEqual(p.store("store.recordingState"), "done")
        # The stand-in paste tool succeeds. The recognition of the small model is over before a
        # screen reader could read what the label says meanwhile, so that is not asked for.
        for text in (p.catalogue("recording.done"), "Text wurde eingefügt"):
            with self.subTest(text=text):
                r.wait(lambda: r.announced(text, since), what=f"{text!r} in a live region")
                self.assertEqual({e["live"] for e in r.announced(text, since)}, {"polite"})

if __name__ == "__main__":
    harness.main()
