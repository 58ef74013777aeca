#!/usr/bin/env python3
"""Drives the real program in a real X window under Xvfb.

Each case starts its own screen (scripts/virtual_screen.py: an X server on a
free display chosen by Xvfb itself, and a window manager), so cases can run
in parallel. The log is read back the way a user would copy it: select all
and copy, then the clipboard.
"""
import contextlib
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import virtual_screen  # noqa: E402  the screen, the window, its buttons and its log
from virtual_screen import ABORT, LAUNCH, LOG, LOG_LOWER, RESOLVE, TIMEOUT, Failure, Screen, poll, run  # noqa

APP = os.environ.get("PIPEABORT", "")
ELLIPSIS = "\u2026"
HIGHLIGHT = "#308CC6"  # the palette's selection colour


def start_program(screen, args=(), **settings):
    """The program under test, in its window on the screen, with its
    arguments; settings are its environment variables."""
    return virtual_screen.App(screen, APP, args=args, **settings)


def expect_exit(app, code):
    if code != 0:
        raise Failure(f"exit code {code}: {app.stderr()[-2000:]}")


def expect(condition, message):
    if not condition:
        raise Failure(message)


# --- cases -----------------------------------------------------------------

def case_startup(screen):
    app = start_program(screen)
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
    app = start_program(screen)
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
    app = start_program(screen, **settings)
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


def case_window_destroyed(screen):
    """Another client destroys the window: the program ends as a close ends it, with 0."""
    app = start_program(screen)
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(LAUNCH)
    app.wait_log("Reading…", lambda l: "Reading" + ELLIPSIS in l)
    app.xdotool("windowclose", app.window)
    try:
        code = app.proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        app.proc.kill()
        raise Failure("pipeabort lived on after its window was destroyed")
    print(app.stderr(), end="")
    expect_exit(app, code)


def case_no_device(screen):
    app = start_program(screen, AIOUSB_SIM_DEVICES="0")
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(ABORT)
    app.click(LAUNCH)
    lines = app.wait_log("the worker's end", lambda l: "Bulk read thread done." in l)
    expect(lines == ["Device not found.", "Error 87d from GetDeviceHandle.",
                     "Launching bulk read thread" + ELLIPSIS, "Reading" + ELLIPSIS,
                     "Error 87d from AWU_GenericBulkIn.", "Bulk read thread done."],
           f"log: {lines}")
    expect_exit(app, app.close()[0])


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
    app = start_program(screen, AIOUSB_SIM_STREAM="512@1000")
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(LAUNCH)
    time.sleep(1.0)
    app.click(ABORT)
    time.sleep(0.5)
    app.click(LOG)
    time.sleep(0.5)
    quiet = log_parts(app, screen.rows())
    app.click(LAUNCH)
    time.sleep(0.3)
    missing = []
    for shot in range(20):
        app.click(LOG)
        parts = log_parts(app, screen.rows())
        missing += [f"{name} in shot {shot}" for name in quiet if parts[name] != quiet[name]]
    app.click(ABORT)
    expect(not missing, f"not drawn while a worker streams: {missing}")
    expect_exit(app, app.close()[0])


def case_type_and_undo(screen):
    app = start_program(screen)
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    before = app.text()
    # Typed through the keyboard as a user would (XTEST), not sent to the window.
    # xdotool maps the character to a spare key just for the press; now and
    # then the program reads the press before the new mapping and gets no
    # character, so a press that brought nothing is made again.
    # Reading the log selects all of it: before each press the caret goes to
    # the end, typed like the press, so that it comes in order with it.
    for attempt in range(5):
        app.click(LOG)
        app.xdotool("key", "ctrl+End")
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


def case_find(screen):
    """Ctrl+F, a query typed, the match shown and the primary selection; Esc
    gives the log the focus; F3 from the log brings the match back into view
    from the end."""
    app = start_program(screen)
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(LOG)
    app.xdotool("key", "ctrl+Home")
    app.xdotool("type", "--delay", "30", "Zebra ")
    app.wait_log("the typed word", lambda l: l and l[0] == "Zebra Device found at 0.")
    for _ in range(15):
        app.click(RESOLVE)
    app.wait_log("the resolves", lambda l: len(l) >= 16)
    app.xdotool("key", "ctrl+End")  # the view at the end, the first line out of it
    poll("the copy's selection to go", lambda: HIGHLIGHT not in app.colours())

    app.xdotool("key", "ctrl+f")
    app.xdotool("type", "--delay", "30", "zebra")
    poll("the match selected in view", lambda: HIGHLIGHT in app.colours())
    # Like any selection, the match is what the middle button pastes (the
    # primary selection held the whole log the reads selected).
    poll("the match as the primary selection",
         lambda: run("xclip", "-o", "-selection", "primary", env=screen.env,
                     check=False).stdout == "Zebra")
    shot = screen.file("find.png")
    screen.save_screenshot(shot)
    if os.environ.get("E2E_SHOTS"):
        shutil.copy(shot, os.path.join(os.environ["E2E_SHOTS"], "find.png"))

    app.xdotool("key", "Escape")
    app.xdotool("key", "ctrl+End")
    poll("the view at the end", lambda: HIGHLIGHT not in app.colours())
    app.xdotool("key", "F3")
    poll("F3 bringing the match into view", lambda: HIGHLIGHT in app.colours())
    # The log has the focus, and the match is what is selected: typing
    # replaces it.
    app.xdotool("type", "Q")
    lines = app.wait_log("the typed letter", lambda l: l and not l[0].startswith("Zebra"))
    expect(lines[0] == "Q Device found at 0.", f"first line: {lines[0]!r}")
    expect_exit(app, app.close()[0])


def case_filter_million(screen):
    """A million lines pasted into the log, and the find bar's filter shows
    the thousand that hold the query, in order: what select-all copies."""
    import screen_reader as sr
    bus = sr.Bus(screen)
    try:
        app = start_program(screen)
        log = sr.find_log(app.proc.pid)
        poll("the resolve line", lambda: log.queryText().characterCount > 0)
        before = log.queryText().characterCount
        text = "".join(f"Error 1167 at {i}\n" if i % 1000 == 999 else f"Read 200B. {i}\n"
                       for i in range(1_000_000))
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(),
                       env=screen.env, check=True)
        # Below the point the log's reads click at: a click there within
        # the double-click time would leave the filter.
        app.click(LOG_LOWER)
        app.xdotool("key", "ctrl+End", "ctrl+v")
        # A paste this large comes in pieces, with other events served
        # between them: the next keys wait until it is in, and the log is
        # watched by its size, as a copy would take the clipboard from it.
        poll("the pasted lines", lambda: log.queryText().characterCount >= before + len(text),
             timeout=120)
        # The million lines leave the clipboard: a copy not yet made reads
        # as nothing.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"", env=screen.env,
                       check=True)
        app.xdotool("key", "ctrl+f")
        app.xdotool("type", "--delay", "30", "Error 1167")
        app.xdotool("key", "alt+l")
        want = [f"Error 1167 at {i}" for i in range(999, 1_000_000, 1000)]
        # The bar now lies where the log's reads click: the rows shown are
        # copied from the text's top, clicked once.
        app.click((320, 30))

        def shown():
            app.xdotool("key", "ctrl+a", "ctrl+c")
            lines = run("xclip", "-o", "-selection", "clipboard", env=screen.env,
                        check=False).stdout.split("\n")[:-1]
            return lines if len(lines) >= len(want) else None
        lines = poll("the filter's lines", shown, timeout=120)
        expect(lines == want, f"{len(lines)} lines shown, from {lines[:2]!r} to {lines[-2:]!r}")
        expect_exit(app, app.close()[0])
    finally:
        bus.close()


def case_show_times(screen):
    """Ctrl+T shows each line's time in a strip left of the text, and again
    hides it; the text is the same with the strip as without."""
    app = start_program(screen)
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(LOG)
    before = app.text()  # selects all: the pixels compared below are of that state

    def first_row():
        client, _ = app.geometry()
        # Inside the log's frame, above the caret's line, which blinks.
        x, y = client[0] + 136 + 3, client[1] + 8 + 3
        return b"".join(row[x * 3:(x + 200) * 3] for row in screen.rows()[y:y + 12])

    without = first_row()
    app.xdotool("key", "--window", app.window, "ctrl+t")
    poll("the strip of times drawn", lambda: first_row() != without or None)
    shot = screen.file("times.png")
    screen.save_screenshot(shot)
    if os.environ.get("E2E_SHOTS"):
        shutil.copy(shot, os.path.join(os.environ["E2E_SHOTS"], "times.png"))
    with_times = app.text()
    expect(with_times == before, f"the text with the times shown: {with_times!r}")
    # The text's first row is where it was before, once the strip goes.
    app.xdotool("key", "--window", app.window, "ctrl+t")
    poll("the strip of times gone", lambda: first_row() == without or None)
    expect_exit(app, app.close()[0])


def case_hold_while_streaming(screen):
    """Scroll Lock holds the log's view while a worker streams: the text on
    the screen stays as it is across appends, and a selection made there is
    what Ctrl+C copies."""
    app = start_program(screen, AIOUSB_SIM_STREAM="64@20")
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    app.click(LAUNCH)
    time.sleep(1.5)  # 40 reads a second: more lines than the log shows
    app.click(LOG)
    # Held, then to the top, and the first two lines selected from below, so
    # that the caret blinks at the text's left edge, outside what is compared.
    app.xdotool("key", "Scroll_Lock", "ctrl+Home", "Down", "Down", "shift+Up", "shift+Up")

    def text_rows():
        client, _ = app.geometry()
        # Inside the log's frame, right of the caret's column, above the
        # notice that counts the new lines at the bottom.
        x, y = client[0] + 136 + 8, client[1] + 8 + 3
        return b"".join(row[x * 3:(x + 330) * 3] for row in screen.rows()[y:y + 90])

    time.sleep(0.5)
    held = text_rows()
    shot = screen.file("held.png")
    screen.save_screenshot(shot)
    time.sleep(1.5)  # 60 lines more
    expect(text_rows() == held, "the held view changed while lines came")
    app.xdotool("key", "ctrl+c")
    copied = run("xclip", "-o", "-selection", "clipboard", env=screen.env, check=False).stdout
    if os.environ.get("E2E_SHOTS"):
        screen.save_screenshot(os.path.join(os.environ["E2E_SHOTS"], "held-later.png"))
        shutil.copy(shot, os.path.join(os.environ["E2E_SHOTS"], "held.png"))
    app.click(ABORT)
    time.sleep(0.3)
    # Polled: a copy that a loaded machine has yet to serve still holds the
    # two selected lines.
    lines = app.wait_log("the lines the stream wrote while held", lambda ls: len(ls) > 100)
    expect(copied == lines[0] + "\n" + lines[1] + "\n",
           f"copied {copied!r}, the log begins {lines[:2]!r}")
    expect_exit(app, app.close()[0])


def case_hold_notice_name(screen):
    """The notice of a held view reaches a screen reader as a button whose
    name is the count, told as name changes, paced however fast lines come."""
    import re
    import screen_reader as sr
    bus = sr.Bus(screen)
    try:
        app = start_program(screen, AIOUSB_SIM_STREAM="512")
        sr.find_log(app.proc.pid)
        told = []

        def on_name(raw):
            # Qt's bridge sends the object with the change, not the new name:
            # a listener reads the name from it, as a screen reader does.
            try:
                if (str(raw.type) != "object:property-change:accessible-name"
                        or raw.source.getRole() != sr.pyatspi.ROLE_PUSH_BUTTON):
                    return
                name = raw.source.name
            except Exception:
                return
            if re.fullmatch(r"[\d,.\u202f ]+ new lines? below", name):
                told.append((time.monotonic(), name))

        sr.pyatspi.Registry.registerEventListener(on_name, "object:property-change")
        app.click(LOG)
        app.xdotool("key", "Scroll_Lock")
        app.click(LAUNCH)  # a worker at full speed: thousands of lines a second
        sr.turn(3.0)
        app.click(ABORT)
        sr.turn(1.5)
        print(f"{len(told)} names told: {[name for _, name in told[:6]]} ...")
        expect(told, "no name change of the notice was told")
        counts = [int(re.sub(r"\D", "", name)) for _, name in told]
        expect(counts == sorted(counts), f"the counts told do not grow: {counts}")
        # At most one name every half second, and one more for the last count.
        span = told[-1][0] - told[0][0]
        expect(len(told) <= 2 + span / 0.5 * 1.5, f"{len(told)} names in {span:.1f} s")
        buttons = []
        desktop = sr.pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            application = desktop.getChildAtIndex(index)
            if application is not None and application.get_process_id() == app.proc.pid:
                buttons = sr.pyatspi.findAllDescendants(
                    application, lambda n: n is not None and n.getRole() == sr.pyatspi.ROLE_PUSH_BUTTON
                    and n.name.endswith("below"))
        expect(len(buttons) == 1 and buttons[0].name == told[-1][1],
               f"the notice's name {[b.name for b in buttons]}, the last told {told[-1][1]!r}")
        sr.pyatspi.Registry.deregisterEventListener(on_name, "object:property-change")
        expect_exit(app, app.close()[0])
    finally:
        bus.close()


def case_debug_trace(screen):
    """AIOUSB_DEBUG=3: stderr shows the read pending and then ended by the abort."""
    app = start_program(screen, AIOUSB_DEBUG="3")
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
    """Waits until the program blocks or handles SIGTERM; fails if it has a
    socket open while SIGTERM is neither.

    A sample may come long after the moment SIGTERM became held (a loaded
    machine stops this poller for hundreds of ms), so the sockets open when
    it is first seen held prove nothing. Each sample lists the sockets before
    it reads the signal state: once held, SIGTERM stays held, so a socket
    seen with SIGTERM not held was opened before it was."""
    end = time.monotonic() + TIMEOUT
    term = 1 << (signal.SIGTERM - 1)
    while time.monotonic() < end and proc.poll() is None:
        try:
            fds = f"/proc/{proc.pid}/fd"
            sockets = [fd for fd in os.listdir(fds)
                       if os.readlink(os.path.join(fds, fd)).startswith("socket:")]
            with open(f"/proc/{proc.pid}/status") as status:
                fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
            if (int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)) & term:
                return
            expect(not sockets, f"sockets open before SIGTERM was held: {sockets}")
        except (FileNotFoundError, ProcessLookupError, KeyError):
            pass
    raise Failure("the program never held or handled SIGTERM")


def case_close_at_start(screen):
    """SIGTERM from the first moment the program runs its own code ends it with 0."""
    for delay in (0, 0.005, 0.01, 0.02, 0.04, 0.08):
        with open(screen.file(f"stderr-start-{delay}"), "w") as err:
            proc = subprocess.Popen([APP], env=screen.env, stdout=err, stderr=err)
        try:
            # Before anything else: not even the display is reached yet.
            held_sigterm(proc)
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


def case_run_session(_screen):
    """The headless session of scripts/run, which makes its own screen."""
    with tempfile.TemporaryDirectory() as work:
        shot = os.path.join(work, "shot.png")
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            code = virtual_screen.session(APP, shot)
        print(said.getvalue(), end="")
        expect(code == 0, f"the session ended with {code}")
        log = said.getvalue().split("\n== The log\n", 1)[-1].split("\n== ", 1)[0]
        expect(log == "Device found at 0.\n"
                      "Launching bulk read thread\u2026\n"
                      "Reading\u2026\n"
                      "Read 0B.\n"
                      "Assuming that was an abort.\n"
                      "Bulk read thread done.\n", f"the session's log: {log!r}")
        with open(shot, "rb") as file:
            expect(file.read(8) == b"\x89PNG\r\n\x1a\n", "the screenshot is no PNG file")


def case_window_icon(screen):
    """The window carries its icon for the window manager, from the copy
    built into the program when no theme has one (as in the build folder)."""
    app = start_program(screen, XDG_DATA_DIRS=screen.file("no-data"))
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    out = run("xprop", "-id", app.window, "-notype", "-f", "_NET_WM_ICON", "32c", "=$0+\n",
              "_NET_WM_ICON", env=screen.env).stdout
    values = [int(v) for v in out.partition("=")[2].split(",") if v.strip().isdigit()]
    # Pictures one after the other: width, height, then ARGB pixels.
    sizes, opaque, at = [], 0, 0
    while at + 2 <= len(values):
        width, height = values[at], values[at + 1]
        pixels = values[at + 2:at + 2 + width * height]
        sizes.append((width, height))
        opaque += sum(1 for p in pixels if p >> 24 > 0x80)
        at += 2 + width * height
    print(f"icon sizes {sizes}, {opaque} opaque pixels")
    expect(sizes, f"no icon on the window: {out[:200]!r}")
    expect(opaque > sum(w * h for w, h in sizes) // 4, "the icon is blank")
    expect_exit(app, app.close()[0])


def case_command_line(_screen):
    """--help and --version answer without a display; an unknown option and
    a missing display end with their own statuses, before any window."""
    bare = {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    for args, display, code, out, err in (
            (["--help"], None, 0, "--journal <file>", ""),
            (["--version"], None, 0, "pipeabort ", ""),
            # Refusals, all in one form on one line.
            (["--bogus"], None, 2, "",
             "pipeabort: unknown option '--bogus'; see 'pipeabort --help'.\n"),
            (["extra"], None, 2, "", "pipeabort: unexpected argument 'extra': the program takes "
                                     "options only; see 'pipeabort --help'.\n"),
            (["-platform", "xcb"], None, 2, "",
             "pipeabort: unknown option '-platform'; see 'pipeabort --help'.\n"),
            ([], None, 3, "", "pipeabort: no display to show the window on: "),
            # Qt cannot open it: our line after Qt's warnings, not Qt's abort.
            ([], ":nowhere", 3, "", "pipeabort: cannot show the window: ")):
        env = dict(bare, DISPLAY=display) if display else bare
        result = subprocess.run([APP] + args, env=env, capture_output=True, text=True,
                                timeout=TIMEOUT)
        print(f"{args} DISPLAY={display}: exit {result.returncode}\n{result.stdout}{result.stderr}",
              end="")
        expect(result.returncode == code, f"{args}: exit code {result.returncode}, not {code}")
        expect(out in result.stdout and (out or not result.stdout), f"{args}: stdout {result.stdout!r}")
        expect(err in result.stderr and (err or not result.stderr), f"{args}: stderr {result.stderr!r}")
        if code == 2:
            expect(result.stderr == err, f"{args}: stderr {result.stderr!r}, not {err!r}")
        if code == 3:
            lines = result.stderr.splitlines()
            expect(result.stderr.endswith("\n") and lines[-1].startswith(err),
                   f"not our line last: {result.stderr!r}")
            expect(display or len(lines) == 1, f"more than one line: {result.stderr!r}")


def case_wayland(_screen):
    """On a Wayland compositor alone (headless weston, no X server),
    scripts/run starts the program, which runs on Qt's Wayland platform and
    ends with 0 on SIGTERM."""
    with tempfile.TemporaryDirectory(prefix="pipeabort-weston-") as runtime:
        os.chmod(runtime, 0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["XDG_RUNTIME_DIR"] = runtime
        socket = "pipeabort-e2e"
        with open(os.path.join(runtime, "weston.log"), "w") as log:
            weston = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", f"--socket={socket}", "--idle-time=0"],
                env=env, stdout=log, stderr=log)
        app = None
        try:
            def listening():
                if weston.poll() is not None:
                    with open(os.path.join(runtime, "weston.log")) as log:
                        raise Failure(f"weston ended with {weston.returncode}: {log.read()}")
                return os.path.exists(os.path.join(runtime, socket))
            poll("weston's socket", listening)
            err_path = os.path.join(runtime, "stderr")
            with open(err_path, "w") as err:
                # scripts/run execs the program: the process stays the same.
                run_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                          "scripts", "run")
                app = subprocess.Popen([run_script],
                                       env=dict(env, WAYLAND_DISPLAY=socket, PIPEABORT_APP=APP),
                                       stdout=err, stderr=err)

            def on_wayland():
                if app.poll() is not None:
                    with open(err_path) as err:
                        raise Failure(f"pipeabort ended with {app.returncode}: {err.read()}")
                with open(f"/proc/{app.pid}/maps") as maps:
                    return "libqwayland" in maps.read()
            poll("Qt's Wayland platform in the program", on_wayland)
            # Still running a while later: the window was made and shown.
            time.sleep(1.0)
            on_wayland()
            app.send_signal(signal.SIGTERM)
            code = app.wait(timeout=TIMEOUT)
            with open(err_path) as err:
                print(err.read(), end="")
            print(f"SIGTERM on Wayland: exit {code}")
            expect(code == 0, f"exit code {code} after SIGTERM")
        finally:
            for proc in (app, weston):
                if proc is not None and proc.poll() is None:
                    proc.kill()
                    proc.wait()


# --- what a screen reader hears ----------------------------------------------

def replay(events, before):
    """Applies the log's text-changed events to the text it had before them,
    checking each against the text as it stands; returns the text after."""
    text = before
    for event in events:
        if not event.type.startswith("object:text-changed:"):
            continue
        kind = event.type.rsplit(":", 1)[1]
        offset, length = event.detail1, event.detail2
        expect(event.text is not None and len(event.text) == length,
               f"{event}: the text's length is not the event's")
        if kind == "insert":
            expect(0 <= offset <= len(text), f"{event}: offset beyond the text ({len(text)})")
            text = text[:offset] + event.text + text[offset:]
        elif kind == "delete":
            expect(text[offset:offset + length] == event.text,
                   f"{event}: the text there is {text[offset:offset + length]!r}")
            text = text[:offset] + text[offset + length:]
        else:
            raise Failure(f"unknown change {event}")
    return text


def changes(events):
    """The text-changed events as (kind, offset, length, text)."""
    return [(e.type.rsplit(":", 1)[1], e.detail1, e.detail2, e.text)
            for e in events if e.type.startswith("object:text-changed:")]


def insert_through_accessibility(app, log):
    log.queryEditableText().insertText(5, "abc", 3)


def type_at_the_caret(app, log):
    app.click(LOG)
    log.queryText().setCaretOffset(5)
    app.xdotool("key", "x")


def delete_through_accessibility(app, log):
    log.queryEditableText().deleteText(0, 2)


def keys_at(offset, *keys):
    """Puts the caret at offset in the focused log, then presses keys."""
    def change(app, log):
        app.click(LOG)
        if offset is not None:
            log.queryText().setCaretOffset(offset)
        for key in keys:
            app.xdotool("key", key)
    return change


def type_at(offset, text):
    def change(app, log):
        app.click(LOG)
        log.queryText().setCaretOffset(offset)
        app.xdotool("type", text)
    return change


def select_then(start, end, key):
    def change(app, log):
        app.click(LOG)
        log.queryText().setSelection(0, start, end)
        app.xdotool("key", key)
    return change


def launch(app, _log):
    app.click(LAUNCH)


# What a change makes the log send: its text changes in order, given or made
# from the text before it; for appends None (one event or several, each at
# the end of the text before it); or ("selection", start, end) for a change
# of the selection alone. Then where the caret is last reported, None for
# the end of the log. An edit through the interface leaves the caret where
# it was, moved with the text, as Qt's own editor does.
ACCESSIBILITY_CASES = (
    ("insertText at 5", insert_through_accessibility, [("insert", 5, 3, "abc")], None),
    ("a key at caret 5", type_at_the_caret, [("insert", 5, 1, "x")], 6),
    ("Backspace", keys_at(6, "BackSpace"), [("delete", 5, 1, "x")], 5),
    ("Delete", keys_at(4, "Delete"), lambda t: [("delete", 4, 1, t[4])], 4),
    ("typed text", type_at(3, "yz"), [("insert", 3, 1, "y"), ("insert", 4, 1, "z")], 5),
    ("undo of the typed text", keys_at(None, "ctrl+z"), [("delete", 3, 2, "yz")], 3),
    ("cut", select_then(0, 3, "ctrl+x"), lambda t: [("delete", 0, 3, t[:3])], 0),
    ("deleteText 0..2", delete_through_accessibility, lambda t: [("delete", 0, 2, t[:2])], 0),
    ("Shift+Right", keys_at(1, "shift+Right"), ("selection", 1, 2), 2),
    ("Ctrl+A", keys_at(None, "ctrl+a"), ("selection", 0, None), None),
    ("appended lines", launch, None, None),
)


def case_accessibility_text_events(screen):
    """Each change reaches a screen reader as events of the right kind, with
    the offsets and text a listener can apply to its copy of the log."""
    import screen_reader as sr
    bus = sr.Bus(screen)
    try:
        app = start_program(screen)
        log = sr.find_log(app.proc.pid)
        text = log.queryText()
        poll("the resolve line", lambda: text.characterCount > 0)
        listener = sr.Listener(source=log)
        sr.settle(listener)
        for name, change, expected, caret in ACCESSIBILITY_CASES:
            before = text.getText(0, -1)
            listener.events.clear()
            selecting = isinstance(expected, tuple)
            if selecting:
                start, end = expected[1], len(before) if expected[2] is None else expected[2]
            started = time.monotonic()
            change(app, log)
            if selecting:
                poll(f"{name}: the selection",
                     lambda: text.getNSelections() == 1 and text.getSelection(0) == (start, end))
            else:
                poll(f"{name}: the change", lambda: text.getText(0, -1) != before)
            sr.settle(listener)
            after = text.getText(0, -1)
            events = listener.events
            print(f"{name}: {events[:8]}{' ...' if len(events) > 8 else ''}")
            replayed = replay(events, before)
            if replayed != after:
                common = next((i for i, (a, b) in enumerate(zip(replayed, after)) if a != b),
                              min(len(replayed), len(after)))
                print(f"{name}: replayed {len(replayed)} characters, the log {len(after)}; "
                      f"they part at {common}: {replayed[common - 40:common + 40]!r} "
                      f"against {after[common - 40:common + 40]!r}")
            expect(replayed == after, f"{name}: the events do not give the log's text: {events}")
            if selecting:
                expect(any(e.type == "object:text-selection-changed" for e in events),
                       f"{name}: no text-selection-changed in {events}")
                expect(not changes(events), f"{name}: text changes {changes(events)}")
            elif expected is not None:
                if callable(expected):
                    expected = expected(before)
                expect(changes(events) == expected,
                       f"{name}: changes {changes(events)}, expected {expected}")
            else:
                end = len(before)
                inserts = changes(events)
                for kind, offset, length, _ in inserts:
                    expect(kind == "insert" and offset == end,
                           f"{name}: {kind} at {offset}, not an insertion at the log's end ({end})")
                    end += length
                # Once a frame at most, however fast the lines come: a frame
                # is 1/60 s at the slowest.
                span = time.monotonic() - started
                lines = after.count("\n") - before.count("\n")
                print(f"{name}: {len(inserts)} insertions for {lines} lines in {span:.2f} s")
                expect(len(inserts) <= 2 + 60 * span * 1.5,
                       f"{name}: {len(inserts)} insertions in {span:.2f} s, more than one a frame")
            carets = [e.detail1 for e in events if e.type == "object:text-caret-moved"]
            want = len(after) if caret is None else caret
            expect(carets and carets[-1] == want, f"{name}: the caret went to {carets}, not {want}")
        listener.close()
        expect_exit(app, app.close()[0])
    finally:
        bus.close()


# Roles a person reaches and that a screen reader announces by name.
NAMED_ROLES = ("PUSH_BUTTON", "TOGGLE_BUTTON", "CHECK_BOX", "RADIO_BUTTON", "TEXT", "ENTRY",
               "PASSWORD_TEXT", "COMBO_BOX", "SPIN_BUTTON", "SLIDER", "MENU", "MENU_ITEM",
               "CHECK_MENU_ITEM", "RADIO_MENU_ITEM", "PAGE_TAB")


def unnamed_controls(sr, root):
    """Every control under root without a name, as "role at path"."""
    roles = {getattr(sr.pyatspi, "ROLE_" + name) for name in NAMED_ROLES}
    found = []
    for node in sr.walk(root):
        if node.getRole() in roles and not (node.name or "").strip():
            parent = node.parent
            found.append(f"{node.getRoleName()} in {parent.getRoleName()} '{parent.name}'")
    return found


def case_accessibility_tree(screen):
    """The whole tree as a screen reader walks it: the window is a frame, the
    log is named, and no control is without a name, with the find bar open
    (a query typed, so that its clear button shows). (Qt lists no open popup
    menu among the program's windows; the context menu's entries are named
    by their texts, which the field's own tests check.)"""
    import screen_reader as sr
    bus = sr.Bus(screen)
    try:
        app = start_program(screen)
        log = sr.find_log(app.proc.pid)
        poll("the resolve line", lambda: log.queryText().characterCount > 0)
        application = sr.application(app.proc.pid)
        frames = [w for w in sr.walk(application) if w.getRoleName() == "frame"]
        expect([f.name for f in frames] == ["MainForm"],
               f"top-level windows: {[(w.getRoleName(), w.name) for w in application]}")
        expect(log.name == "Result log", f"the log is named {log.name!r}")

        app.click(LOG)
        app.xdotool("key", "ctrl+f")
        app.xdotool("type", "Device")

        def find_field():
            return next((n for n in sr.walk(application)
                         if n.getRoleName() == "text" and n.name == "Find"
                         and n.getState().contains(sr.pyatspi.STATE_SHOWING)), None)
        field = poll("the find bar's field", find_field)
        poll("the query in the field",
             lambda: field.queryText().getText(0, -1) == "Device")
        missing = unnamed_controls(sr, application)
        named = [n.name for n in sr.walk(application)
                 if n.getRoleName() == "push button" and n.name]
        print(f"buttons with the find bar open: {named}")
        expect("Clear the query" in named, f"no clear button named among {named}")

        app.xdotool("key", "Escape")
        expect(not missing, f"controls without a name: {missing}")
        expect_exit(app, app.close()[0])
    finally:
        bus.close()


def spoken_events(listener):
    """(kind, source's name, text) of what a screen reader speaks at once."""
    out = []
    for e in listener.events:
        kind = "description" if e.type.endswith("accessible-description") else "focus"
        if kind == "focus" and not e.detail1:
            continue
        out.append((kind, e.source.name, e.text))
    return out


def case_find_status_spoken(screen):
    """Ctrl+F is announced on the find field, and every settled status
    reaches a screen reader as a change of the focused control's
    description that carries the status's text."""
    import screen_reader as sr
    bus = sr.Bus(screen)
    try:
        app = start_program(screen)
        log = sr.find_log(app.proc.pid)
        poll("the resolve line", lambda: log.queryText().characterCount > 0)
        app.click(RESOLVE)
        poll("the second resolve line", lambda: log.queryText().getText(0, -1).count("\n") >= 2)
        app.click(LOG)  # Ctrl+F is the log's key
        listener = sr.Listener(kinds=sr.SPOKEN_EVENTS)
        sr.settle(listener)
        for name, keys, want in (
                ("Ctrl+F", [("key", "ctrl+f")], ("description", "Find", "Find")),
                ("a query two lines hold", [("type", "Device")],
                 ("description", "Find", "1 of 2")),
                ("the next match", [("key", "Return")], ("description", "Find", "2 of 2")),
                ("a query no line holds", [("type", "xyz")],
                 ("description", "Find", "not found"))):
            listener.events.clear()
            for key in keys:
                app.xdotool(*key)

            def heard():
                sr.turn(0.2)
                return want in spoken_events(listener)
            try:
                poll(f"{name}: {want}", heard)
            finally:
                print(f"{name}: {spoken_events(listener)}")
            for kind, _, text in spoken_events(listener):
                expect(kind != "description" or isinstance(text, str),
                       f"{name}: a description change without its text")
        listener.close()
        expect_exit(app, app.close()[0])
    finally:
        bus.close()


def case_find_bar_first_show(screen):
    """The first Ctrl+F sends a screen reader what a show must (the bar's
    controls showing, the focus, the field's selection, "Find") and no
    renaming of the bar's controls: a reader works through every event
    before it says "Find", at a tenth of a second each in a busy program."""
    import screen_reader as sr
    bus = sr.Bus(screen)
    try:
        app = start_program(screen)
        log = sr.find_log(app.proc.pid)
        poll("the resolve line", lambda: log.queryText().characterCount > 0)
        app.click(LOG)  # Ctrl+F is the log's key
        listener = sr.Listener(kinds=("object", "focus"))
        sr.settle(listener)
        listener.events.clear()
        app.xdotool("key", "ctrl+f")

        def heard():
            sr.turn(0.2)
            return ("description", "Find", "Find") in spoken_events(listener)
        poll("Find announced", heard)
        sr.settle(listener)
        seen = [(e.type, e.source.getRoleName(), e.source.name) for e in listener.events]
        print(f"{len(seen)} events: {seen}")
        renamed = [e for e in seen if e[0].startswith("object:property-change:accessible-name")]
        expect(not renamed, f"controls renamed on the first show: {renamed}")
        showing = [e for e in seen if e[0].startswith("object:state-changed:showing")]
        expect(len(showing) == len(set(showing)), f"a control shown twice: {showing}")
        expect(len(seen) <= 20, f"{len(seen)} events for one show")
        listener.close()
        expect_exit(app, app.close()[0])
    finally:
        bus.close()


def case_appends_heard(screen):
    """With the log focused and a slow stream, the new lines reach a screen
    reader as their text (the newest, with a count when several came), and
    the caret that follows the appends onto the empty last line is not told
    (a reader would say "blank")."""
    import screen_reader as sr
    bus = sr.Bus(screen)
    try:
        app = start_program(screen, AIOUSB_SIM_STREAM="64@4")
        log = sr.find_log(app.proc.pid)
        poll("the resolve line", lambda: log.queryText().characterCount > 0)
        app.click(LAUNCH)
        app.click(LOG)
        app.xdotool("key", "ctrl+End")
        poll("lines streaming", lambda: log.queryText().getText(0, -1).count("Read 40B.") >= 2)
        listener = sr.Listener(kinds=sr.SPOKEN_EVENTS + ("object:text-caret-moved",))
        sr.turn(3.5)
        events = list(listener.events)
        listener.close()
        app.click(ABORT)
        said = [e.text for e in events if e.type.endswith("accessible-description")]
        carets = [e for e in events if e.type == "object:text-caret-moved"]
        print(f"read out: {said[:6]}; carets told: {carets[:6]}")
        lines = log.queryText().getText(0, -1).split("\n")
        # Read out about once a second, each time the newest line.
        expect(len(said) >= 2, f"only {len(said)} readings in 3.5 s of a stream")
        for text in said:
            last = text.rsplit("the last: ", 1)[-1]
            expect(isinstance(text, str) and last in lines, f"read out {text!r}, not a line")
        expect(not carets, f"carets told while the field has the focus: {carets[:6]}")
        expect_exit(app, app.close()[0])
    finally:
        bus.close()


def case_accessibility_full_speed(screen):
    """Four workers stream as fast as the device answers until it is
    unplugged: a listener that keeps its own copy of the log from the events
    ends with the log's text, and the appends reach it a few times a second,
    not once a frame."""
    import screen_reader as sr
    bus = sr.Bus(screen)
    try:
        app = start_program(screen, AIOUSB_SIM_STREAM="512", AIOUSB_SIM_FAULT="unplug:3000")
        log = sr.find_log(app.proc.pid)
        text = log.queryText()
        poll("the resolve line", lambda: text.characterCount > 0)
        listener = sr.Listener(source=log)
        sr.settle(listener)
        before = text.getText(0, -1)
        listener.events.clear()
        started = time.monotonic()
        for _ in range(4):
            app.click(LAUNCH)

        def ended():
            sr.turn(0.5)
            return text.getText(0, -1).count("Bulk read thread done.") >= 4
        poll("the four workers' ends", ended, timeout=60)
        sr.settle(listener)
        span = time.monotonic() - started
        after = text.getText(0, -1)
        replayed = replay(listener.events, before)
        inserts = changes(listener.events)
        print(f"{after.count(chr(10)) - before.count(chr(10)):,} lines in {len(inserts)} "
              f"insertions in {span:.1f} s")
        if replayed != after:
            common = next((i for i, (a, b) in enumerate(zip(replayed, after)) if a != b),
                          min(len(replayed), len(after)))
            print(f"they part at {common}: {replayed[common - 40:common + 40]!r} against "
                  f"{after[common - 40:common + 40]!r}")
        expect(replayed == after, "the listener's copy is not the log's text")
        expect(after.count("B.\n") > 1000, "the workers did not stream")
        # At most one insertion an interval (0.4 s), with room for the
        # clicks' own: at a frame's pace there would be 60 a second.
        expect(len(inserts) <= 10 + span / 0.4 * 1.5,
               f"{len(inserts)} insertions in {span:.1f} s")
        listener.close()
        expect_exit(app, app.close()[0])
    finally:
        bus.close()


def case_journal_kill(screen):
    """The journal of a program killed with SIGKILL while a worker streams:
    every line the log held more than a second before the kill is in it,
    in the log's order, and zstdcat reads the compressed form. One is named
    on the command line, the other in the environment."""
    for name in ("journal.log", "journal.log.zst"):
        path = screen.file(name)
        if name.endswith(".zst"):
            app = start_program(screen, PIPEABORT_JOURNAL=path, AIOUSB_SIM_STREAM="512@5")
        else:
            app = start_program(screen, ["--journal", path], AIOUSB_SIM_STREAM="512@5")
        app.wait_log("the resolve line", lambda l: len(l) >= 1)
        app.click(LAUNCH)
        # A copy may lose its selection to an append and leave the clipboard
        # as an earlier copy had it: either is the log as it was by now.
        logged = app.wait_log("a stream", lambda l: l.count("Reading" + ELLIPSIS) >= 8)
        time.sleep(1.2)
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait(timeout=TIMEOUT)
        if name.endswith(".zst"):
            read = subprocess.run(["zstdcat", path], capture_output=True)
            expect(read.returncode == 0 or b"premature end" in read.stderr,
                   f"zstdcat: {read.returncode} {read.stderr!r}")
            data = read.stdout
        else:
            with open(path, "rb") as file:
                data = file.read()
        records = data.decode("utf-8").split("\n")[:-1]
        texts = [r.split(" ", 1)[1] for r in records]
        expect(texts[0].startswith("[journal] pipeabort "), f"header: {texts[0]!r}")
        lines = [t for t in texts if not t.startswith("[journal] ")]
        print(f"{name}: {len(logged)} lines in the log 1.2 s before the kill, "
              f"{len(lines)} in the journal; its end:")
        print("\n".join(records[-3:]))
        expect(lines[:len(logged)] == logged,
               f"the journal does not start with the log's lines: {lines[:5]} {logged[:5]}")
        expect(len(lines) > len(logged), "the journal holds no line after the copy")
        expect(not any(t == "[journal] closed" for t in texts), "a killed run was closed")


def case_trials(screen):
    """--trials in the real window: the run ends the program with its verdict,
    and the summary line reaches stdout and the log's journal."""
    journal = screen.file("trials.log")
    app = start_program(screen, ["--trials", "40", "--workers", "2", "--settle", "20",
                                 "--journal", journal])
    try:
        code = app.proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        app.proc.kill()
        raise Failure("pipeabort did not end after its trials")
    out = app.stderr()  # stdout and stderr share the file
    print(out, end="")
    expect(code == 0, f"exit code {code}")
    lines = out.splitlines()
    expect(lines[0] == "Trials: 40 of 2 workers, settle 20 ms, deadline 1000 ms.", lines[:1])
    expect(lines[-1].startswith("Trials: 40 of 40 run in ")
           and ": 40 ended, 0 error, 0 hung, 0 missed; abort to end p50 " in lines[-1],
           f"summary: {lines[-1]}")
    with open(journal, encoding="utf-8") as file:
        texts = [record.split(" ", 1)[1] for record in file.read().splitlines()]
    expect(texts.count("Bulk read thread done.") == 80, "not every worker's end is in the journal")
    expect(lines[-1] in texts, "the summary is not in the journal")

    # An abort ignored at the trial the seed names: the run stops, status 4.
    app = start_program(screen, ["--trials", "100", "--settle", "20", "--deadline", "200"],
                        AIOUSB_SIM_FAULT="abort-ignored:1/10,seed:3")
    code = app.proc.wait(timeout=TIMEOUT)
    lines = app.stderr().splitlines()
    print("\n".join(lines[-2:]))
    expect(code == 4, f"exit code {code}")
    expect(lines[-2].startswith("Trial ") and ": hung: worker 1 of 1 still waiting " in lines[-2],
           lines[-2])
    expect(", stopped by a hang: " in lines[-1], lines[-1])


# --- a save that the disk holds up -------------------------------------------

SAVE_TITLE = "Save Log As"  # the file dialog's, the question's and the progress dialog's
OLDER = "an older file under the target's name\n"


def titled(screen, title):
    """The visible windows with this title."""
    return run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", env=screen.env,
               check=False).stdout.split()


def start_stalled(screen, stall_ms, **settings):
    """The program with a disk whose first write to the save's folder takes
    stall_ms, and a file in that folder that the save will replace."""
    folder = screen.file("saves")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    target = os.path.join(folder, "log.txt")
    with open(target, "w") as file:
        file.write(OLDER)
    app = start_program(screen, LD_PRELOAD=os.environ["SLOW_WRITE"], SLOW_WRITE_DIR=folder,
                        SLOW_WRITE_MS=str(stall_ms), **settings)
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    return app, folder, target


def save_as(app, screen, target):
    """Ctrl+S, the name typed, the replacement confirmed; returns the moment
    of the confirmation, when the save starts."""
    app.click(LOG)
    app.xdotool("key", "ctrl+s")
    files = poll("the file dialog", lambda: titled(screen, SAVE_TITLE))
    app.xdotool("type", "--delay", "10", target)
    app.xdotool("key", "Return")
    question = poll("the question whether to replace the file",
                    lambda: [w for w in titled(screen, SAVE_TITLE) if w not in files])[0]
    app.xdotool("key", "--window", question, "alt+y")
    started = time.monotonic()
    poll("the question to go", lambda: question not in titled(screen, SAVE_TITLE))
    return started


def folder_left_as_it_was(folder, target):
    names = sorted(os.listdir(folder))
    expect(names == ["log.txt"], f"the save's folder holds {names}")
    with open(target) as file:
        kept = file.read()
    expect(kept == OLDER, f"the older file was changed: {kept[:80]!r}")


def case_save_stalled(screen):
    """The disk holds the save's second write for 4 s, its progress stuck
    after the first: the progress dialog with its Cancel comes meanwhile,
    Esc reaches it, and the cancelled save leaves the older file as it was
    and no temporary file."""
    stall = 4.0
    app, folder, target = start_stalled(screen, int(stall * 1000), SLOW_WRITE_SKIP="1",
                                        AIOUSB_SIM_STREAM="512")
    # A log of many blocks, which the save writes a group at a time.
    for _ in range(4):
        app.click(LAUNCH)
    time.sleep(3)
    started = save_as(app, screen, target)
    dialog = poll("the progress dialog", lambda: titled(screen, SAVE_TITLE), timeout=stall)
    shown = time.monotonic() - started
    print(f"progress dialog {shown * 1000:.0f} ms after the save started (polled)")
    expect(shown < stall, "the dialog came only once the write was done")
    app.xdotool("key", "Escape")
    poll("Esc to close the dialog", lambda: dialog[0] not in titled(screen, SAVE_TITLE),
         timeout=stall)
    gone = time.monotonic() - started
    print(f"dialog gone {gone * 1000:.0f} ms after the save started")
    expect(gone < stall, "Esc was served only once the write was done")

    # The save's thread lets go of its file once the write returns.
    def file_open():
        fds = f"/proc/{app.proc.pid}/fd"
        links = []
        for fd in os.listdir(fds):
            with contextlib.suppress(OSError):
                links.append(os.readlink(os.path.join(fds, fd)))
        return any(l.startswith(folder + "/") for l in links)
    poll("the save to end", lambda: not file_open(), timeout=stall + TIMEOUT)
    folder_left_as_it_was(folder, target)
    expect_exit(app, app.close()[0])


def case_close_during_save(screen):
    """A close while the disk holds the save's first write: twice through the
    window manager, or SIGTERM; with an unnamed temporary file and with a
    named one. The program ends at once with 0; the older file stays and no
    temporary file is left."""
    stall_ms = 30000
    for how in ("close box", "SIGTERM"):
        for named in (False, True):
            settings = {"SLOW_WRITE_NO_TMPFILE": "1"} if named else {}
            app, folder, target = start_stalled(screen, stall_ms, **settings)
            save_as(app, screen, target)
            poll("the progress dialog", lambda: titled(screen, SAVE_TITLE))
            if named:
                temporary = [n for n in os.listdir(folder) if n != "log.txt"]
                print(f"the temporary file while the write is held: {temporary}")
                expect(len(temporary) == 1, f"the folder holds {os.listdir(folder)}")
            start = time.monotonic()
            if how == "SIGTERM":
                app.proc.send_signal(signal.SIGTERM)
            else:
                run("wmctrl", "-c", "MainForm", env=screen.env, check=False)
                time.sleep(0.2)
                run("wmctrl", "-c", "MainForm", env=screen.env, check=False)
            try:
                code = app.proc.wait(timeout=stall_ms / 2000)
            except subprocess.TimeoutExpired:
                app.proc.kill()
                app.proc.wait()
                raise Failure(f"{how}: the program went on while the write was held")
            seconds = time.monotonic() - start
            print(f"{how}, {'named' if named else 'unnamed'} temporary file: exit {code} "
                  f"{seconds * 1000:.0f} ms after the close")
            expect_exit(app, code)
            expect(seconds < 5, f"{how}: {seconds:.1f} s to end")
            folder_left_as_it_was(folder, target)


def case_under_xvfb(screen, command):
    """Runs a test program on the screen's real X window system."""
    env = dict(screen.env, QT_QPA_PLATFORM="xcb")
    result = subprocess.run(command, env=env)
    expect(result.returncode == 0, f"{command[0]} failed")


def main():
    name = sys.argv[1]
    needs_screen = name not in ("library_missing", "run_session", "command_line", "wayland")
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
