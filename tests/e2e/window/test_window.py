"""The real binary in app mode in a real window under Xvfb with a window manager."""
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from desktop import Desktop, run  # noqa: E402
from orvelle_proc import Orvelle, wait_until  # noqa: E402

DEMO_SETTINGS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "demo-settings.json")


class AppWindowTest(unittest.TestCase):
    def test_main_window_lifecycle(self):
        desktop = Desktop()
        orv = Orvelle(env={"ORVELLE_DEBUG": "on", "DISPLAY": desktop.display}, mode="app")
        try:
            os.makedirs(os.path.join(orv.app_dir, "cache"))
            with open(os.path.join(orv.app_dir, "cache", "window_position.json"), "w") as f:
                f.write('{"width": 900, "height": 650, "x": 40, "y": 30}')
            orv.start()

            # The main window opens on "/" with the saved size.
            windows = wait_until(desktop.windows)
            self.assertEqual(len(windows), 1)
            main = windows[0]
            geometry = run("xdotool", "getwindowgeometry", "--shell", main, env=desktop.env).stdout
            size = dict(line.split("=") for line in geometry.split())
            self.assertEqual((size["WIDTH"], size["HEIGHT"]), ("900", "650"))
            opened = re.findall(r"Opening window \(#([0-9a-f-]{36})\) url=(\S+)", orv.stdout())
            self.assertEqual(opened[0][1], "/")
            main_id = opened[0][0]

            # The page rendered: the screenshot is not one flat colour.
            def colours():
                return desktop.screenshot(main, os.path.join(orv.app_dir, "shot.png")) > 2
            self.assertTrue(wait_until(colours, timeout=30), "the window stayed blank")

            # A second window with the same unique key replaces the first.
            for _ in range(2):
                status = orv.get("/open-window?url=/settings&width=500&height=400&unique_key=settings")[0]
                self.assertEqual(status, 204)
            self.assertTrue(wait_until(lambda: len(desktop.windows()) == 2))
            time.sleep(0.5)
            self.assertEqual(len(desktop.windows()), 2)

            # Full screen toggles on and off.
            def fullscreen():
                state = run("xprop", "-id", main, "_NET_WM_STATE", env=desktop.env, check=False).stdout
                return "_NET_WM_STATE_FULLSCREEN" in state
            self.assertEqual(orv.get("/maximize-window?window_id=" + main_id)[0], 204)
            self.assertTrue(wait_until(fullscreen))
            self.assertEqual(orv.get("/maximize-window?window_id=" + main_id)[0], 204)
            self.assertTrue(wait_until(lambda: not fullscreen()))

            # Closing the settings window leaves the process running with its main window.
            opened = re.findall(r"Opening window \(#([0-9a-f-]{36})\) url=(\S+)", orv.stdout())
            settings_id = opened[-1][0]
            self.assertEqual(orv.get("/close-window?window_id=" + settings_id)[0], 204)
            self.assertTrue(wait_until(lambda: len(desktop.windows()) == 1))
            self.assertIsNone(orv.proc.poll())

            # The user closes the main window: the process exits with status 0.
            desktop.keys(main, "alt+F4")
            self.assertEqual(orv.proc.wait(20), 0)
        finally:
            orv.cleanup()
            desktop.close()


class DesktopSmokeTest(unittest.TestCase):
    def test_inbox_painted_and_marked(self):
        """The demo inbox in a real window: its rows are painted and the back end logs the
        start-up mark once, for the main window only."""
        desktop = Desktop()
        orv = Orvelle(env={"ORVELLE_DEBUG": "on", "ORVELLE_FAKE_IMAP": "on", "DISPLAY": desktop.display},
                      mode="app", keyring=False)
        try:
            with open(DEMO_SETTINGS) as f:
                settings = json.load(f)
            settings["system"] = {"load_contact_icons": False}
            with open(os.path.join(orv.app_dir, "settings.json"), "w") as f:
                json.dump(settings, f)
            orv.start()

            self.assertTrue(orv.wait_for_log("Main window painted in", timeout=60), orv.logfile()[-2000:])
            marks = re.findall(r"INFO Main window painted in (\d+) ms", orv.stdout())
            self.assertEqual(len(marks), 1, orv.stdout()[-2000:])
            # Dated from the process's start, so never less than the start-up it covers.
            self.assertGreater(int(marks[0]), 0)

            main = desktop.windows()[0]
            shot = os.path.join(orv.app_dir, "inbox.png")
            # Message rows: many colours (text, avatars, dates), not a blank or a spinner.
            self.assertGreater(desktop.screenshot(main, shot), 50)

            # Another window's paint, a second paint of the main window, or a stranger's call
            # is no new mark.
            main_id = re.findall(r"Opening window \(#([0-9a-f-]{36})\) url=/ ", orv.stdout())[0]
            for query in ("window_id=" + main_id, "window_id=not-a-window"):
                self.assertEqual(orv.get("/window-painted?" + query)[0], 204)
            self.assertEqual(orv.get("/window-painted")[0], 400)
            self.assertEqual(orv.stdout().count("Main window painted in"), 1)
        finally:
            orv.cleanup()
            desktop.close()


if __name__ == "__main__":
    unittest.main()
