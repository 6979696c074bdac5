"""The program installed into a scratch DESTDIR as `cmake --install` and `make install` do."""

import configparser
import filecmp
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("MURRELIX_SOURCE_DIR", "")
BUILD = os.environ.get("MURRELIX_BUILD_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import harness  # noqa: E402

APP_ID = "com.tarnvolde.murrelix"
PREFIX = "/usr"
ENTRY = f"share/applications/{APP_ID}.desktop"
ICON = f"share/icons/hicolor/64x64/apps/{APP_ID}.png"
EXPECTED = {"bin/murrelix", ENTRY, ICON}


def files_below(root):
    return {os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names}


def installing(argv, destdir, then=None):
    """Runs an install into `destdir`; returns its result and the manifest it wrote. The install
    rewrites the build tree's list of installed files: someone's real one is put back."""
    manifest = os.path.join(BUILD, "install_manifest.txt")
    kept = destdir + ".manifest"
    if os.path.exists(manifest):
        shutil.copy2(manifest, kept)
    try:
        result = subprocess.run(argv, env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True,
                                timeout=120)
        with open(manifest) as f:
            written = f.read().split()
        if then:
            then()
        return result, written
    finally:
        if os.path.exists(kept):
            shutil.move(kept, manifest)
        elif os.path.exists(manifest):
            os.remove(manifest)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD or not os.path.isfile(os.path.join(BUILD, "cmake_install.cmake")):
            raise unittest.SkipTest("MURRELIX_BUILD_DIR not set")
        cls.tmp = tempfile.mkdtemp(prefix="murrelix-install-")
        cls.destdir = os.path.join(cls.tmp, "stage")
        cls.result, cls.manifest = installing(
            [os.environ.get("CMAKE_COMMAND", "cmake"), "--install", BUILD, "--prefix", PREFIX], cls.destdir)
        cls.root = cls.destdir + PREFIX

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_lands_in_bin_applications_and_icons(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(files_below(self.destdir), {PREFIX.lstrip("/") + "/" + f for f in EXPECTED})
        self.assertEqual(sorted(self.manifest), sorted(f"{PREFIX}/{f}" for f in EXPECTED))
        program = os.path.join(self.root, "bin/murrelix")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertTrue(filecmp.cmp(program, os.environ["MURRELIX_BUILT_BINARY"], shallow=False))

    def test_desktop_entry_is_valid_and_names_the_installed_program(self):
        path = os.path.join(self.root, ENTRY)
        check = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(path, encoding="utf-8")
        e = entry["Desktop Entry"]
        self.assertEqual((e["Type"], e["Name"], e["Exec"], e["Icon"], e["Terminal"]),
                         ("Application", "Murrelix", f"{PREFIX}/bin/murrelix", APP_ID, "false"))

    def test_icon_is_a_64_pixel_png(self):
        with open(os.path.join(self.root, ICON), "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", head[16:24]), (64, 64))

    def test_make_install_takes_prefix_and_destdir_and_make_uninstall_removes_it(self):
        stage = os.path.join(self.tmp, "make-stage")
        root = stage + "/opt/murrelix"
        make = ["make", "-C", SOURCE, "-o", "build", f"BUILD_DIR={BUILD}", "PREFIX=/opt/murrelix", f"DESTDIR={stage}"]
        removed = {}

        def uninstall():
            with open(os.path.join(root, ENTRY)) as f:
                removed["entry"] = f.read()
            removed["result"] = subprocess.run([*make, "uninstall"], capture_output=True, text=True, timeout=60)
            removed["left"] = files_below(stage)

        result, manifest = installing([*make, "install"], stage, then=uninstall)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(manifest), sorted(f"/opt/murrelix/{f}" for f in EXPECTED))
        self.assertIn("Exec=/opt/murrelix/bin/murrelix\n", removed["entry"])
        self.assertEqual(removed["result"].returncode, 0, removed["result"].stderr)
        self.assertEqual(removed["left"], set())

    def test_installed_program_starts_without_the_source_and_build_trees(self):
        if not os.environ.get("MURRELIX_SESSION"):
            self.skipTest("needs the desktop session (tests/session/run-in-session)")
        # The trees are hidden under an empty file system in a mount namespace of the program's own.
        hide = 'mount -t tmpfs none "$2" && mount -t tmpfs none "$1" && shift 2 && exec "$@"'
        for ns in (["unshare", "--mount", "--propagation", "private"],
                   ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]):
            if subprocess.run([*ns, "true"], capture_output=True).returncode == 0:
                break
        else:
            self.skipTest("no mount namespace to be had (needs root or unprivileged user namespaces)")
        os.environ["MURRELIX_BINARY"] = os.path.join(self.root, "bin/murrelix")
        d = harness.Desktop()
        program = None
        try:
            program = harness.Program(d, extra_env={"MURRELIX_LOG": "debug"},
                                      prefix=(*ns, "sh", "-c", hide, "hide", SOURCE, BUILD))
            # The main page's own script has run: the embedded front end was found and loaded.
            harness.wait_until(lambda: "Seite main hört auf" in program.stderr() or not program.alive(),
                               timeout=120, what="the main page to listen")
            self.assertTrue(program.alive(), program.stderr())
        finally:
            if program:
                program.stop()
            d.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
