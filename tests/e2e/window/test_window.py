"""The real binary in app mode in a real window under Xvfb with a window manager."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from orvelle_proc import Orvelle, wait_until  # noqa: E402


def run(*args, env=None, check=True):
    return subprocess.run(args, env=env, check=check, capture_output=True, text=True, timeout=30)


class Desktop:
    """Xvfb on a free display with openbox managing its windows."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24",
                                      "-nolisten", "tcp"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def windows(self, name="^Orvelle$"):
        out = run("xdotool", "search", "--onlyvisible", "--name", name, env=self.env, check=False).stdout
        return [w for w in out.split() if w]

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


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
                path = os.path.join(orv.app_dir, "shot.png")
                subprocess.run(["import", "-window", main, path], env=desktop.env, check=False)
                out = run("identify", "-format", "%k", path, check=False).stdout.strip()
                return int(out) if out.isdigit() and int(out) > 2 else 0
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
            run("xdotool", "windowactivate", "--sync", main, env=desktop.env, check=False)
            run("xdotool", "key", "--clearmodifiers", "alt+F4", env=desktop.env, check=False)
            self.assertEqual(orv.proc.wait(20), 0)
        finally:
            orv.cleanup()
            desktop.close()


if __name__ == "__main__":
    unittest.main()
