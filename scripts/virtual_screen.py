#!/usr/bin/env python3
"""The tool's window on a virtual screen: Xvfb with openbox, the window
found by its title, its buttons clicked where they stand, its log read back
the way a user copies it (select all, copy, the clipboard).

One driver for everything that drives the real window: the headless session
of scripts/run (`virtual_screen.py session PROGRAM SCREENSHOT`), the
end-to-end tests (tests/e2e/e2e.py) and the bench's day-long run
(bench/day_run.py).

Each Screen is an X server of its own on a display number Xvfb picks, so
several can run at once.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TIMEOUT = 20.0
WIDTH, HEIGHT = 1024, 768
# Client coordinates in the window: the buttons' centres, and points inside
# the log below its first lines.
RESOLVE = (68, 20)
LAUNCH = (68, 52)
ABORT = (68, 84)
LOG = (320, 120)
LOG_LOWER = (320, 132)
TOOLS = ("Xvfb", "openbox", "xprop", "xdotool", "xclip", "wmctrl", "xwininfo", "import")


class Failure(Exception):
    pass


def need(tool):
    if shutil.which(tool) is None:
        raise Failure(f"{tool} is not installed")


def poll(what, probe, timeout=TIMEOUT):
    """Calls probe until it answers something true, and returns that."""
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.05)


def run(*args, env=None, check=True):
    return subprocess.run(args, env=env, check=check, capture_output=True, text=True)


class Screen:
    """An X server, with openbox managing its windows unless told otherwise."""

    def __init__(self, window_manager=True):
        for tool in TOOLS:
            need(tool)
        self.dir = tempfile.TemporaryDirectory(prefix="pipeabort-screen-")
        self.apps = []
        self.wm = None
        self.xvfb = None
        try:
            self._start_xvfb()
            if window_manager:
                self._start_window_manager()
        except BaseException:
            self.close()
            raise

    def file(self, name):
        return os.path.join(self.dir.name, name)

    def _start_xvfb(self):
        read, write = os.pipe()
        with open(self.file("xvfb.log"), "w") as log:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                 "-nolisten", "tcp"], pass_fds=(write,), stdout=log, stderr=log)
        os.close(write)
        # Xvfb writes the display's number once it accepts clients.
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                os.close(read)
                with open(self.file("xvfb.log")) as log:
                    raise Failure(f"Xvfb did not start: {log.read()}")
            number += chunk
        os.close(read)
        self.env = dict(os.environ)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        if not self.env.get("XDG_RUNTIME_DIR"):
            self.env["XDG_RUNTIME_DIR"] = self.dir.name

    def _start_window_manager(self):
        # openbox now and then quits right after it starts (window managers
        # starting at once on one machine race over shared files): private
        # folders, and a restart when it quit before it took the screen.
        env = dict(self.env, XDG_CACHE_HOME=self.file("cache"), XDG_CONFIG_HOME=self.file("config"))
        for attempt in range(5):
            log_path = self.file(f"openbox-{attempt}.log")
            with open(log_path, "w") as log:
                self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=log,
                                           stderr=log)

            def managing():
                if self.wm.poll() is not None:
                    return "ended"
                out = run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", env=self.env,
                          check=False).stdout
                return "managing" if "window id" in out else None

            if poll("the window manager", managing, timeout=60) == "managing":
                return
            with open(log_path) as log:
                print(f"openbox ended, starting it again: {log.read().strip()}", file=sys.stderr)
        raise Failure("openbox does not start")

    def save_screenshot(self, path):
        run("import", "-window", "root", path, env=self.env)

    def rows(self):
        """The whole screen as rows of RGB bytes."""
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=self.env,
                             check=True, capture_output=True).stdout
        width = len(raw) // (HEIGHT * 3)
        return [raw[y * width * 3:(y + 1) * width * 3] for y in range(HEIGHT)]

    def close(self):
        for proc in [app.proc for app in self.apps] + [self.wm, self.xvfb]:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        self.dir.cleanup()


class App:
    """A program with the tool's window, started on the screen."""

    def __init__(self, screen, program, *, args=(), own_output=False, **settings):
        """args: the program's arguments; settings: its environment
        variables. With own_output
        the program writes where this process does; otherwise into a file
        that stderr() reads."""
        self.screen = screen
        self.reads = 0
        env = dict(screen.env)
        env.update(settings)
        self.err_path = screen.file(f"stderr-{len(screen.apps)}")
        with open(self.err_path, "w") as err:
            # Files, not pipes: a full pipe would stall the program.
            out = None if own_output else err
            self.proc = subprocess.Popen([program, *args], env=env, stdout=out, stderr=out)
        screen.apps.append(self)
        self.window = poll("the window MainForm", self._find)

    def stderr(self):
        with open(self.err_path) as err:
            return err.read()

    def _find(self):
        if self.proc.poll() is not None:
            raise Failure(f"pipeabort ended early: {self.proc.returncode} {self.stderr()}")
        out = run("xdotool", "search", "--onlyvisible", "--name", "^MainForm$",
                  env=self.screen.env, check=False).stdout.split()
        return out[0] if out else None

    def xdotool(self, *args):
        run("xdotool", *args, env=self.screen.env)

    def click(self, at):
        self.xdotool("mousemove", "--window", self.window, str(at[0]), str(at[1]), "click", "1")

    def text(self):
        """The whole log, copied through the clipboard."""
        # Two reads in quick succession click at points apart: clicks at one
        # point would make a double or triple click, which selects a word or a
        # line, and the copy then held that alone.
        self.click(LOG if self.reads % 2 == 0 else LOG_LOWER)
        self.reads += 1
        # Typed as the click is made (XTEST), so that they come in order with
        # it; keys sent to the window could overtake it.
        self.xdotool("key", "ctrl+a", "ctrl+c")
        return run("xclip", "-o", "-selection", "clipboard", env=self.screen.env,
                   check=False).stdout

    def lines(self):
        return self.text().split("\n")[:-1]

    def wait_log(self, what, condition, timeout=TIMEOUT):
        """Polls the log until condition(lines) holds; returns those lines."""
        def probe():
            lines = self.lines()
            return lines if condition(lines) else None
        return poll(what, probe, timeout)

    def colours(self):
        """The colours the window shows, as ImageMagick's histogram names them."""
        return run("import", "-window", self.window, "-depth", "8", "-format", "%c",
                   "histogram:info:-", env=self.screen.env).stdout

    def geometry(self):
        """Client and outer rectangle of the window, in screen pixels."""
        info = run("xwininfo", "-id", self.window, env=self.screen.env).stdout
        field = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            field[key] = value.strip()
        x, y = int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"])
        w, h = int(field["Width"]), int(field["Height"])
        extents = run("xprop", "-id", self.window, "_NET_FRAME_EXTENTS",
                      env=self.screen.env).stdout
        left, right, top, bottom = (0, 0, 0, 0)
        if "=" in extents:
            left, right, top, bottom = (int(v) for v in extents.split("=")[1].split(","))
        return (x, y, w, h), (x - left, y - top, w + left + right, h + top + bottom)

    def close(self):
        """Closes the window as its close box would; returns exit code and seconds taken."""
        start = time.monotonic()
        run("wmctrl", "-c", "MainForm", env=self.screen.env)
        try:
            code = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failure("pipeabort did not end after its window was closed")
        return code, time.monotonic() - start


def bench_arguments(doc, seconds):
    """The arguments the bench scripts share: how long the workers stream,
    how many, and the program (PIPEABORT)."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("seconds", nargs="?", type=float, default=seconds,
                        help=f"how long the workers stream (default {seconds:g})")
    parser.add_argument("workers", nargs="?", type=int, default=4,
                        help="how many workers stream (default 4)")
    parser.add_argument("--program", default=os.environ.get("PIPEABORT"),
                        help="the program to run (default: $PIPEABORT)")
    return parser


def bench_parse(parser, argv=None):
    """Parses, and refuses to go on without a program."""
    args = parser.parse_args(argv)
    if not args.program:
        parser.error("set PIPEABORT or --program to the program")
    return args


def say(text):
    print(f"\n== {text}", flush=True)


def session(program, screenshot):
    """A typical run: launch, wait for the read, abort, wait for the worker's
    end; then a screenshot, the log, and the program's exit code."""
    screen = Screen()
    try:
        print(f"virtual screen {screen.env['DISPLAY']}", flush=True)
        app = App(screen, program, own_output=True)
        app.wait_log("the start-up resolve", lambda lines: len(lines) >= 1)
        app.click(LAUNCH)
        app.wait_log("Reading\u2026", lambda lines: "Reading\u2026" in lines)
        app.click(ABORT)
        app.wait_log("the worker's end", lambda lines: "Bulk read thread done." in lines)
        # The caret to the end clears the copy's selection. Its colour gone
        # from the window means the window has been repainted.
        app.xdotool("key", "ctrl+End")
        try:
            poll("the selection to go", lambda: "#308CC6" not in app.colours(), timeout=10)
        except Failure:
            print("(the log may still show the selection)", flush=True)
        screen.save_screenshot(screenshot)
        say("The log")
        print(app.text(), end="", flush=True)
        code, _ = app.close()
        say(f"pipeabort ended with exit code {code}; screenshot: {screenshot}")
        return code if code >= 0 else 128 - code  # a signal, as a shell says it
    finally:
        screen.close()


def main(argv):
    if len(argv) != 4 or argv[1] != "session":
        print("usage: virtual_screen.py session PROGRAM SCREENSHOT", file=sys.stderr)
        return 2
    try:
        return session(argv[2], argv[3])
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
