"""The private desktop the other suites drive the program on."""

import unittest

import harness


class DesktopDisplay(unittest.TestCase):
    def test_display_keeps_running_when_its_last_client_leaves(self):
        # Each test's program is often the display's only client, and the next one connects
        # right after it ended. A server that resets itself then drops or stalls that client;
        # a reset would also forget what the first client left on the root window.
        d = harness.Desktop()
        try:
            r = d.run(["xprop", "-root", "-f", "MURRELIX_PROBE", "8s", "-set", "MURRELIX_PROBE", "da"])
            self.assertEqual(r.returncode, 0, r.stderr)
            r = d.run(["xprop", "-root", "MURRELIX_PROBE"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), 'MURRELIX_PROBE(STRING) = "da"')
        finally:
            d.close()


if __name__ == "__main__":
    harness.main()
