"""The main window of the demo account in app mode, in a real window under Xvfb: the inbox
shows with its rows (read from the screenshot, which is kept beside the browser tests')."""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
from orvelle_proc import Orvelle  # noqa: E402
from test_window import Desktop, run, wait_until  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SHOTS = os.path.join(os.environ.get("ORVELLE_BUILD_DIR", os.path.join(ROOT, "build", "dev")),
                     "frontend-e2e", "screenshots")


def saturated_share(path, crop):
    """Share of the pixels in `crop` with a clearly saturated colour (HSB saturation > 35 %)."""
    out = run("convert", path, "-crop", crop, "+repage", "-colorspace", "HSB", "-channel", "G",
              "-separate", "+channel", "-threshold", "35%", "-format", "%[fx:mean]", "info:",
              check=False).stdout.strip()
    try:
        return float(out)
    except ValueError:
        return 0.0


class MainWindowTest(unittest.TestCase):
    def test_demo_inbox_in_the_window(self):
        desktop = Desktop()
        with open(os.path.join(ROOT, "scripts", "demo-settings.json")) as f:
            settings = json.load(f)
        # Contact icons would be fetched from the internet.
        settings["system"] = {"load_contact_icons": False}
        # No Secret Service (and none autolaunched through the display): the demo password
        # goes to the encrypted file.
        orv = Orvelle(env={"ORVELLE_DEBUG": "on", "ORVELLE_FAKE_IMAP": "on", "DISPLAY": desktop.display},
                      mode="app", keyring=False)
        try:
            with open(os.path.join(orv.app_dir, "settings.json"), "w") as f:
                json.dump(settings, f)
            os.makedirs(os.path.join(orv.app_dir, "cache"))
            with open(os.path.join(orv.app_dir, "cache", "window_position.json"), "w") as f:
                f.write('{"width": 1280, "height": 800, "x": 0, "y": 0}')
            orv.start()
            windows = wait_until(desktop.windows)
            self.assertEqual(len(windows), 1)
            path = os.path.join(orv.app_dir, "main-window.png")

            # The list pane (x 224..604 below the 48 px top bar) holds rows when coloured
            # avatars show in it; an empty list, skeleton rows or a blank page are grey.
            def rows_shown():
                subprocess.run(["import", "-window", windows[0], path], env=desktop.env, check=False)
                return saturated_share(path, "380x700+224+60") > 0.005
            shown = wait_until(rows_shown, timeout=40, step=0.5)
            os.makedirs(SHOTS, exist_ok=True)
            shutil.copy(path, os.path.join(SHOTS, "window-demo-inbox.png"))
            self.assertTrue(shown, "the inbox list stayed empty:\n" + orv.logfile()[-3000:])
            colours = int(run("identify", "-format", "%k", path).stdout.strip())
            self.assertGreater(colours, 50, "the window looks blank")
        finally:
            orv.cleanup()
            desktop.close()


if __name__ == "__main__":
    unittest.main()
