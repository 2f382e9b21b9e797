"""A desktop for window tests and the desktop benchmark: Xvfb on a free display with openbox
managing its windows, and what a test asks of it (the visible windows, a screenshot)."""
import os
import subprocess
import time


def run(*args, env=None, check=True, timeout=30):
    return subprocess.run(args, env=env, check=check, capture_output=True, text=True, timeout=timeout)


class Desktop:
    """Xvfb on a free display with openbox managing its windows."""

    def __init__(self, size="1600x1000x24"):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size,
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

    def screenshot(self, window, path):
        """Saves the window's picture as a PNG; the number of its colours (0 when it failed)."""
        subprocess.run(["import", "-window", window, path], env=self.env, check=False,
                       capture_output=True, timeout=30)
        out = run("identify", "-format", "%k", path, check=False).stdout.strip()
        return int(out) if out.isdigit() else 0

    def keys(self, window, *keys, delay_ms=None):
        """Activates the window and types the keys into it."""
        run("xdotool", "windowactivate", "--sync", window, env=self.env, check=False)
        args = ["xdotool", "key", "--clearmodifiers"]
        if delay_ms is not None:
            args += ["--delay", str(delay_ms)]
        # A busy machine types slowly.
        run(*args, *keys, env=self.env, check=False, timeout=60 + len(keys) * 2)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
