#!/usr/bin/env python3
"""Drives the real program in a real X window under Xvfb.

Each case starts its own X server (a free display chosen by Xvfb itself)
and a window manager, so cases can run in parallel. The log is read back the
way a user would copy it: select all and copy, then the clipboard.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

APP = os.environ.get("PIPEABORT", "")
TIMEOUT = 20.0
LAUNCH = (68, 52)   # client coordinates of the buttons' centres
ABORT = (68, 84)
RESOLVE = (68, 20)
LOG = (320, 120)
ELLIPSIS = "\u2026"


class Failure(Exception):
    pass


def need(tool):
    if shutil.which(tool) is None:
        raise Failure(f"{tool} is not installed")


def poll(what, probe, timeout=TIMEOUT):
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
    """An X server with a window manager."""

    def __init__(self, window_manager=True):
        for tool in ("Xvfb", "xdotool", "xclip", "wmctrl", "xwininfo", "xprop", "openbox"):
            need(tool)
        self.dir = tempfile.TemporaryDirectory(prefix="pipeabort-e2e-")
        self.apps = []
        self.wm = None
        read, write = os.pipe()
        with open(self.file("xvfb.log"), "w") as log:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten",
                 "tcp"], pass_fds=(write,), stdout=log, stderr=log)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise Failure(f"Xvfb did not start: {open(self.file('xvfb.log')).read()}")
            number += chunk
        os.close(read)
        self.env = dict(os.environ)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        if not self.env.get("XDG_RUNTIME_DIR"):
            self.env["XDG_RUNTIME_DIR"] = self.dir.name
        if window_manager:
            self._start_window_manager()

    def file(self, name):
        return os.path.join(self.dir.name, name)

    def _start_window_manager(self):
        # Window managers starting at once on one machine have lost races
        # over shared files and quit: private folders, and a restart if so.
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

            state = poll("the window manager", managing, timeout=60)
            if state == "managing":
                return
            with open(log_path) as log:
                print(f"openbox ended: {log.read().strip()}", file=sys.stderr)
        raise Failure("openbox does not start")

    def close(self):
        for proc in [app.proc for app in self.apps] + [self.wm, self.xvfb]:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        self.dir.cleanup()


class App:
    """The real program in a window on the screen."""

    def __init__(self, screen, **settings):
        self.screen = screen
        env = dict(screen.env)
        env.update(settings)
        # Files, not pipes: a full pipe would stall the program.
        self.err_path = screen.file(f"stderr-{len(screen.apps)}")
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([APP], env=env, stdout=err, stderr=err)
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
        self.click(LOG)
        self.xdotool("key", "--window", self.window, "ctrl+a", "ctrl+c")
        return run("xclip", "-o", "-selection", "clipboard", env=self.screen.env,
                   check=False).stdout

    def lines(self):
        return self.text().split("\n")[:-1]

    def wait_log(self, what, condition):
        """Polls the log until condition(lines) holds; returns those lines."""
        def probe():
            lines = self.lines()
            return lines if condition(lines) else None
        return poll(what, probe)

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


def expect_exit(app, code):
    if code != 0:
        raise Failure(f"exit code {code}: {app.stderr()[-2000:]}")


def expect(condition, message):
    if not condition:
        raise Failure(message)


# --- cases -----------------------------------------------------------------

def case_startup(screen):
    app = App(screen)
    lines = app.wait_log("the resolve line", lambda l: len(l) >= 1)
    expect(lines == ["Device found at 0."], f"first lines: {lines}")
    client, outer = app.geometry()
    print(f"client (x, y, w, h) {client}, outer {outer}")
    print(run("xdotool", "getwindowgeometry", app.window, env=screen.env).stdout, end="")
    expect(outer == (248, 286, 528, 195), f"outer rectangle {outer}, expected (248, 286, 528, 195)")
    app.click(RESOLVE)
    lines = app.wait_log("a second resolve line", lambda l: len(l) >= 2)
    expect(lines == ["Device found at 0.", "Device found at 0."], f"after a resolve: {lines}")
    code, _ = app.close()
    expect_exit(app, code)


def case_typical_run(screen):
    app = App(screen)
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(LAUNCH)
    app.wait_log("Reading…", lambda l: "Reading" + ELLIPSIS in l)
    app.click(ABORT)
    app.wait_log("the worker's end", lambda l: "Bulk read thread done." in l)
    text = app.text()
    print(text, end="")
    expect(text == "Device found at 0.\n"
                   "Launching bulk read thread\u2026\n"
                   "Reading\u2026\n"
                   "Read 0B.\n"
                   "Assuming that was an abort.\n"
                   "Bulk read thread done.\n", f"log: {text!r}")
    code, _ = app.close()
    expect_exit(app, code)


def close_with_workers(screen, count, **settings):
    app = App(screen, **settings)
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    for _ in range(count):
        app.click(LAUNCH)
    app.wait_log(f"{count} workers reading",
                 lambda l: l.count("Launching bulk read thread" + ELLIPSIS) == count
                 and l.count("Reading" + ELLIPSIS) >= count)
    code, seconds = app.close()
    print(f"close to exit with {count} workers: {seconds * 1000:.0f} ms")
    expect_exit(app, code)
    expect(app.stderr() == "", f"the program wrote to stderr: {app.stderr()}")


def case_close_with_reads_pending(screen):
    close_with_workers(screen, 3)


def case_close_while_streaming(screen):
    # Slow enough that a copy of the log can happen between two appends: each
    # append moves the selection to the end, as a user copying would see.
    close_with_workers(screen, 4, AIOUSB_SIM_STREAM="512@10")


def case_no_device(screen):
    app = App(screen, AIOUSB_SIM_DEVICES="0")
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(ABORT)
    app.click(LAUNCH)
    lines = app.wait_log("the worker's end", lambda l: "Bulk read thread done." in l)
    expect(lines == ["Device not found.", "Error 87d from GetDeviceHandle.",
                     "Launching bulk read thread" + ELLIPSIS, "Reading" + ELLIPSIS,
                     "Error 87d from AWU_GenericBulkIn.", "Bulk read thread done."],
           f"log: {lines}")
    expect_exit(app, app.close()[0])


def screenshot(screen):
    """The whole screen as rows of RGB bytes."""
    raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=screen.env,
                         check=True, capture_output=True).stdout
    width = len(raw) // (768 * 3)
    return [raw[y * width * 3:(y + 1) * width * 3] for y in range(768)]


def log_parts(app, shot):
    """Pixels of the log's frame and of both scroll bars' first arrows."""
    client, _ = app.geometry()
    x, y, w, h = client[0] + 136, client[1] + 8, 376, 152  # the log in the window

    def area(left, top, width, height):
        return b"".join(shot[row][left * 3:(left + width) * 3] for row in range(top, top + height))

    return {"frame top": area(x + 8, y, w - 16, 1), "frame left": area(x, y + 8, 1, h - 16),
            "vertical bar": area(x + w - 10, y + 3, 7, 9),
            "horizontal bar": area(x + 3, y + h - 10, 9, 7)}


def case_steady_frame(screen):
    # 1,000 reads a second, two lines each: the log's view follows once a frame.
    app = App(screen, AIOUSB_SIM_STREAM="512@1000")
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(LAUNCH)
    time.sleep(1.0)
    app.click(ABORT)
    time.sleep(0.5)
    app.click(LOG)
    time.sleep(0.5)
    quiet = log_parts(app, screenshot(screen))
    app.click(LAUNCH)
    time.sleep(0.3)
    missing = []
    for shot in range(20):
        app.click(LOG)
        parts = log_parts(app, screenshot(screen))
        missing += [f"{name} in shot {shot}" for name in quiet if parts[name] != quiet[name]]
    app.click(ABORT)
    expect(not missing, f"not drawn while a worker streams: {missing}")
    expect_exit(app, app.close()[0])


def case_type_and_undo(screen):
    app = App(screen)
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    before = app.text()
    app.click(LOG)
    app.xdotool("key", "--window", app.window, "ctrl+End")
    # Typed through the keyboard as a user would (XTEST), not sent to the window.
    # xdotool maps the character to a spare key just for the press; now and
    # then the program reads the press before the new mapping and gets no
    # character, so a press that brought nothing is made again.
    for attempt in range(5):
        app.xdotool("key", "U1F600")
        try:
            typed = poll("the typed character", lambda: app.text() if app.text() != before else None,
                         timeout=2)
            break
        except Failure:
            print(f"press {attempt + 1} brought no character")
    else:
        raise Failure("the character never arrived")
    expect(typed == before + "\U0001F600", f"after typing: {typed!r}")
    app.xdotool("key", "--window", app.window, "ctrl+z")
    undone = poll("the undo", lambda: app.text() if app.text() == before else None)
    expect(undone == before, f"after ctrl+z: {undone!r}")
    expect_exit(app, app.close()[0])


def case_debug_trace(screen):
    """AIOUSB_DEBUG=3: stderr shows the read pending and then ended by the abort."""
    app = App(screen, AIOUSB_DEBUG="3")
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(LAUNCH)
    start = poll("the read's start on stderr",
                 lambda: [l for l in app.stderr().splitlines()
                          if "AWU_GenericBulkIn(0, 0x86, " in l and l.endswith(" starts")])[0]
    reader = start.split("] [")[1].split("]")[0]
    app.click(ABORT)
    lines = app.wait_log("the worker's end", lambda l: "Bulk read thread done." in l)
    expect(lines == ["Device found at 0.", "Launching bulk read thread" + ELLIPSIS,
                     "Reading" + ELLIPSIS, "Read 0B.", "Assuming that was an abort.",
                     "Bulk read thread done."], f"log: {lines}")
    err = app.stderr().splitlines()
    print("\n".join(err))
    at = err.index(start)
    abort = next(i for i, l in enumerate(err) if "IOCTL_ADAPT_ABORT_PIPE(0x86) on sim:0 " in l)
    expect(abort > at and f" finds 1 read pending: [{reader}] waiting " in err[abort],
           f"the abort does not name the pending read of thread {reader}: {err[abort]}")
    expect(any("IOCTL_ADAPT_ABORT_PIPE(0x86) on sim:0 = ok (" in l for l in err[abort + 1:]),
           "the abort's result is missing")
    end = [l for l in err[abort + 1:]
           if f"] [{reader}] AWU_GenericBulkIn(0, 0x86, " in l and " = 0, *BytesRead = 0 (" in l]
    expect(len(end) == 1 and end[0].endswith(" ms after the abort)"),
           f"the read's end after the abort: {end}")
    expect_exit(app, app.close()[0])


def held_sigterm(proc):
    """Waits for the moment the program first blocks or handles SIGTERM;
    returns the sockets it has open then."""
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end and proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as status:
                fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
            if (int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)) & (1 << (signal.SIGTERM - 1)):
                fds = f"/proc/{proc.pid}/fd"
                return [fd for fd in os.listdir(fds)
                        if os.readlink(os.path.join(fds, fd)).startswith("socket:")]
        except (FileNotFoundError, ProcessLookupError, KeyError):
            pass
    raise Failure("the program never held or handled SIGTERM")


def case_close_at_start(screen):
    """SIGTERM from the first moment the program runs its own code ends it with 0."""
    for delay in (0, 0.005, 0.01, 0.02, 0.04, 0.08):
        with open(screen.file(f"stderr-start-{delay}"), "w") as err:
            proc = subprocess.Popen([APP], env=screen.env, stdout=err, stderr=err)
        try:
            sockets = held_sigterm(proc)
            # Before anything else: not even the display is reached yet.
            expect(not sockets, f"SIGTERM was first held with sockets open: {sockets}")
            time.sleep(delay)
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"SIGTERM {delay * 1000:.0f} ms after start did not end the program")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        print(f"SIGTERM {delay * 1000:.0f} ms after the program held it: exit {code}")
        expect(code == 0, f"SIGTERM {delay * 1000:.0f} ms after start: exit code {code}")


def case_library_missing(_screen):
    lib_dir = os.path.join(os.path.dirname(os.path.dirname(APP)), "lib")
    broken = os.environ["BROKEN_LIBRARY"]  # the library without GetDeviceHandle
    for name, libraries, message in (
            ("no library", [], "libaiousb"),
            ("a library without GetDeviceHandle", [broken], "GetDeviceHandle")):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "bin"))
            os.mkdir(os.path.join(root, "lib"))
            shutil.copy(APP, os.path.join(root, "bin"))
            shutil.copy(os.path.join(lib_dir, "libpawin32.so.1"), os.path.join(root, "lib"))
            for library in libraries:
                shutil.copy(library, os.path.join(root, "lib", "libaiousb.so.1"))
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            env.pop("LD_LIBRARY_PATH", None)
            try:
                result = subprocess.run([os.path.join(root, "bin", "pipeabort")], env=env,
                                        capture_output=True, text=True, timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                raise Failure(f"{name}: the program started and ran")
            print(f"{name}: exit {result.returncode}: {result.stderr.strip()}")
            expect(result.returncode != 0, f"{name}: the program started")
            expect(message in result.stderr, f"{name}: stderr does not name {message}")


def case_under_xvfb(screen, command):
    """Runs a test program on the screen's real X window system."""
    env = dict(screen.env, QT_QPA_PLATFORM="xcb")
    result = subprocess.run(command, env=env)
    expect(result.returncode == 0, f"{command[0]} failed")


def main():
    name = sys.argv[1]
    needs_screen = name != "library_missing"
    screen = None
    try:
        if needs_screen:
            screen = Screen(window_manager=name != "under_xvfb")
        if name == "under_xvfb":
            case_under_xvfb(screen, sys.argv[2:])
        else:
            globals()["case_" + name](screen)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        if screen:
            screen.close()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
