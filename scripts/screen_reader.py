#!/usr/bin/env python3
"""What a screen reader hears from the tool: a session D-Bus with the
accessibility bus (at-spi2-core) next to a virtual screen, and pyatspi
listening to the log's text events the way a screen reader does.

Shared by the accessibility end-to-end tests (tests/e2e/e2e.py), the
bench's flood measurement (bench/atspi_listener.py), and the screen reader
itself (Orca, with speech-dispatcher's dummy output) whose debug log gives
every utterance and its time (bench/screen_reader_delays.py).

The bus's address must be in the environment before pyatspi is imported,
so this module imports it only once a Bus has started. pyatspi comes with
Debian's own interpreter, /usr/bin/python3: run the scripts with that one.
"""
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import virtual_screen as vs

TEXT_EVENTS = ("object:text-changed", "object:text-caret-moved", "object:text-selection-changed")
# What a screen reader speaks at once wherever the focus is: a change of the
# focused control's description, and the focus itself.
SPOKEN_EVENTS = ("object:property-change:accessible-description", "object:state-changed:focused")
# The toolkit turns its accessibility bridge on without asking the desktop.
APP_SETTINGS = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"}

pyatspi = None


class Bus:
    """A session D-Bus for the screen: the program and this process both
    join it, and it starts the accessibility bus when first asked."""

    def __init__(self, screen):
        global pyatspi
        self.screen = screen
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            env=screen.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        address = self.proc.stdout.readline().strip()
        if not address:
            self.close()
            raise vs.Failure("dbus-daemon did not start")
        for env in (screen.env, os.environ):
            env["DBUS_SESSION_BUS_ADDRESS"] = address
            env.update(APP_SETTINGS)
        os.environ["DISPLAY"] = screen.env["DISPLAY"]
        if pyatspi is None:
            try:
                import pyatspi as module  # noqa: E402  needs the bus's address
            except ImportError:
                self.close()
                raise
            pyatspi = module

    def close(self):
        # The bus takes the accessibility bus and registry it started along.
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait()
        for env in (self.screen.env, os.environ):
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)


def application(app_pid, timeout=vs.TIMEOUT):
    """The program's application object on the accessibility bus."""
    def probe():
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            found = desktop.getChildAtIndex(index)
            try:
                if found is not None and found.get_process_id() == app_pid:
                    return found
            except Exception:
                continue
        return None
    return vs.poll("the program on the accessibility bus", probe, timeout)


def walk(node):
    """node and everything under it, depth first."""
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from walk(child)


def find_log(app_pid, timeout=vs.TIMEOUT):
    """The log's accessible: the program's one multi-line text."""
    def probe():
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            application = desktop.getChildAtIndex(index)
            try:
                if application is None or application.get_process_id() != app_pid:
                    continue
            except Exception:
                continue
            found = pyatspi.findDescendant(
                application, lambda node: node is not None and node.getRole() == pyatspi.ROLE_TEXT)
            if found is not None:
                return found
        return None
    return vs.poll("the log on the accessibility bus", probe, timeout)


class Event:
    """One event as the listener received it."""

    def __init__(self, raw, at):
        self.type = str(raw.type)
        self.source = raw.source
        self.detail1 = raw.detail1
        self.detail2 = raw.detail2
        data = raw.any_data
        self.text = data if isinstance(data, str) else None
        self.at = at

    def __repr__(self):
        text = "" if self.text is None else f" {self.text!r}"
        return f"{self.type}({self.detail1}, {self.detail2}){text}"


class Listener:
    """Receives the text events of one accessible (or of all, without one)
    while the main loop turns."""

    def __init__(self, source=None, keep=True, kinds=TEXT_EVENTS):
        self.source = source
        self.keep = keep
        self.kinds = kinds
        self.events = []
        self.counts = {}
        self.total = 0
        self.per_second = {}  # whole seconds of the monotonic clock: events handed over
        for kind in kinds:
            pyatspi.Registry.registerEventListener(self._on_event, kind)

    def _on_event(self, raw):
        if self.source is not None and raw.source != self.source:
            return
        self.total += 1
        second = int(time.monotonic())
        self.per_second[second] = self.per_second.get(second, 0) + 1
        kind = str(raw.type)
        self.counts[kind] = self.counts.get(kind, 0) + 1
        if self.keep:
            self.events.append(Event(raw, time.monotonic()))

    def close(self):
        # A flooded bus may not answer in time; the bus goes soon anyway.
        for kind in self.kinds:
            try:
                pyatspi.Registry.deregisterEventListener(self._on_event, kind)
            except Exception as error:
                print(f"(listener for {kind} not removed: {error})", file=sys.stderr)


def turn(seconds, every=None, call=None):
    """Runs the accessibility main loop for seconds; call() runs every
    `every` seconds in between, as a screen reader's own queries would."""
    from gi.repository import GLib
    loop_end = time.monotonic() + seconds

    def stop():
        pyatspi.Registry.stop()
        return False

    def tick():
        call()
        return time.monotonic() < loop_end

    GLib.timeout_add(int(seconds * 1000), stop)
    if call is not None:
        GLib.timeout_add(int(every * 1000), tick)
    pyatspi.Registry.start()


def settle(listener, quiet=1.2, timeout=vs.TIMEOUT):
    """Turns the loop until no event came for `quiet` seconds: longer than
    the log takes to tell of appends and then of the caret that followed
    them (two intervals of 0.4 s), with room for load."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        before = listener.total
        turn(quiet)
        if listener.total == before:
            return
    raise vs.Failure("the accessibility events did not stop")


class Orca:
    """The screen reader on the screen's bus, speaking into
    speech-dispatcher's dummy output, with a debug log of every utterance.
    Its own home, so that no one's preferences change what it says."""

    # The text, then the voice: 'text'{...} or, for a key, 'text' {...}.
    SPOKEN = re.compile(
        r"^(\d\d):(\d\d):(\d\d)\.(\d{6}) - SPEECH OUTPUT: '(.*)' ?(?:\{.*\})?$", re.M)

    def __init__(self, screen):
        vs.need("orca")
        # Orca runs once per user: a second one refuses to start, and
        # --replace would end someone else's.
        if subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"],
                          capture_output=True).returncode == 0:
            raise vs.Failure("another Orca runs for this user")
        self.home = tempfile.TemporaryDirectory(prefix="pipeabort-orca-")
        home = self.home.name
        config = os.path.join(home, ".config", "speech-dispatcher")
        os.makedirs(config)
        with open(os.path.join(config, "speechd.conf"), "w") as conf:
            conf.write('AddModule "dummy" "sd_dummy" ""\nDefaultModule dummy\n')
        os.chmod(home, 0o700)
        self.log = os.path.join(home, "orca-debug.log")
        env = dict(screen.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_RUNTIME_DIR=home)
        with open(os.path.join(home, "orca.err"), "w") as err:
            self.proc = subprocess.Popen(["orca", "--debug-file", self.log],
                                         env=env, stdout=err, stderr=err, start_new_session=True)
        vs.poll("Orca's first words", lambda: self.spoken(), timeout=30)

    def spoken(self, since=0.0):
        """(time, text) of every utterance from `since` (time.time()) on."""
        try:
            with open(self.log, encoding="utf-8", errors="replace") as log:
                text = log.read()
        except FileNotFoundError:
            return []
        today = datetime.date.today()
        out = []
        for h, m, s, us, said in self.SPOKEN.findall(text):
            at = datetime.datetime.combine(
                today, datetime.time(int(h), int(m), int(s), int(us))).timestamp()
            if at >= since:
                out.append((at, said))
        return out

    def debug_lines(self, pattern):
        """The debug log's lines that hold pattern."""
        with open(self.log, encoding="utf-8", errors="replace") as log:
            return [line for line in log if pattern in line]

    def wait_for(self, since, match, timeout):
        """Seconds from since to the first utterance that match(text)
        accepts, or None when none came within timeout."""
        end = time.time() + timeout
        while time.time() < end:
            for at, said in self.spoken(since):
                if match(said):
                    return at - since
            time.sleep(0.05)
        return None

    def close(self, keep_log=None):
        """Ends Orca; keep_log: where its debug log goes first, if anywhere."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if keep_log and os.path.exists(self.log):
            shutil.copyfile(self.log, keep_log)
        # speech-dispatcher, started by Orca, is in its session too.
        self.home.cleanup()
