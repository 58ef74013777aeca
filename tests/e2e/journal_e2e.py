#!/usr/bin/env python3
"""The journal in the real program, under Xvfb: nothing it touches keeps the
program from ending, names are taken as bytes and shown escaped, and a
second instance writes a journal of its own.

Usage: journal_e2e.py CASE. The screen and the window come from e2e.py.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import APP, ELLIPSIS, LAUNCH, Failure, Screen, expect, poll, start_program  # noqa: E402
import virtual_screen  # noqa: E402

NOBODY = 65534
# A close or SIGTERM ends the program within a second of the journal's own
# wait; the rest is the window's end and the process's exit.
END_WITHIN = 2.0
RECORDER = os.environ.get("PIPEABORT_RECORDER", "")


class UserApp(virtual_screen.App):
    """The program run as a normal user: as nobody when the suite runs as
    root, where permissions would not count."""

    def __init__(self, screen, home, args=(), **settings):
        self.screen = screen
        self.reads = 0
        env = dict(screen.env, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "runtime"))
        env.update(settings)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        user = {}
        if os.geteuid() == 0:
            for path in (home, env["XDG_RUNTIME_DIR"]):
                os.chown(path, NOBODY, NOBODY)
            user = dict(user=NOBODY, group=NOBODY, extra_groups=[])
        self.err_path = screen.file(f"stderr-{len(screen.apps)}")
        with open(self.err_path, "w") as err:
            program = os.path.join(home, "bin", os.path.basename(APP))
            self.proc = subprocess.Popen([program, *args], env=env, stdout=err, stderr=err,
                                         **user)
        screen.apps.append(self)
        self.window = poll("the window MainForm", self._find)


def user_home():
    """A folder for the normal user, with a copy of the program and its
    library: the build tree may lie below a folder only root may enter
    (/root on a CI machine)."""
    home = tempfile.mkdtemp(prefix="pipeabort-user-")
    os.chmod(home, 0o755)
    build = os.path.dirname(os.path.dirname(os.path.abspath(APP)))
    os.mkdir(os.path.join(home, "bin"))
    shutil.copy2(APP, os.path.join(home, "bin"))
    shutil.copytree(os.path.join(build, "lib"), os.path.join(home, "lib"), symlinks=True,
                    ignore=shutil.ignore_patterns("*.a"))
    return home


def end_by(app, how):
    """Ends the program by closing its window or by SIGTERM; the exit code
    and the seconds it took."""
    if how == "close":
        return app.close()
    start = time.monotonic()
    app.proc.send_signal(signal.SIGTERM)
    try:
        code = app.proc.wait(timeout=virtual_screen.TIMEOUT)
    except subprocess.TimeoutExpired:
        app.proc.kill()
        raise Failure("pipeabort did not end after SIGTERM")
    return code, time.monotonic() - start


def expect_quick_end(app, how):
    code, seconds = end_by(app, how)
    print(f"{how}: exit {code} after {seconds * 1000:.0f} ms")
    expect(code == 0, f"{how}: exit code {code}: {app.stderr()[-2000:]}")
    expect(seconds < END_WITHIN, f"{how}: the program took {seconds:.2f} s to end")


def case_fifo(screen):
    """A journal named as a FIFO nobody reads, writable only (0200), as a
    normal user: refused with its reason at once; a close and SIGTERM each
    end the program with 0 at once."""
    home = user_home()
    try:
        fifo = os.path.join(home, "journal.fifo")
        os.mkfifo(fifo, 0o200)
        if os.geteuid() == 0:
            os.chown(fifo, NOBODY, NOBODY)
        notice = f"Journal: cannot open {fifo}: it is a FIFO, not a regular file."
        for how in ("close", "SIGTERM"):
            # The leak scan at a sanitized program's exit is the sanitizer's
            # time, not the program's: the time to end is measured without it.
            app = UserApp(screen, home, ["--journal", fifo],
                          ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
            lines = app.wait_log("the journal's notice", lambda l: notice in l)
            print("\n".join(lines))
            expect_quick_end(app, how)
            expect(app.stderr() == f"pipeabort: {notice}\n", f"stderr: {app.stderr()!r}")
    finally:
        shutil.rmtree(home)


def case_stalled_disk(screen):
    """The journal's thread waits in a sync that does not come back for a
    minute (a disk that stalls): a close and SIGTERM end the program with 0
    all the same."""
    expect(os.path.exists(RECORDER), f"the file-call recorder is missing: {RECORDER!r}")
    for how in ("close", "SIGTERM"):
        path = screen.file(f"stalled-{how}.log")
        app = start_program(screen, ["--journal", path], LD_PRELOAD=RECORDER,
                            PIPEABORT_FILES_UNDER=screen.file(""),
                            PIPEABORT_FILES_STALL_SYNC_MS="60000",
                            ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        app.wait_log("the resolve line", lambda l: len(l) >= 1)
        # The journal has written the first lines and waits in its sync.
        poll("the journal's first lines", lambda: os.path.getsize(path) > 0)
        time.sleep(0.7)
        expect_quick_end(app, how)


def case_names(screen):
    """A name that is not UTF-8 makes its file under that name; a name with
    control characters and a line break reaches the log and stderr as one
    escaped line, which cannot pose as a journal's or a typed line."""
    directory = os.fsencode(screen.file("names"))
    os.mkdir(directory)
    name = os.path.join(directory, b"\xff.log")
    app = start_program(screen, [b"--journal", name])
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    e2e.expect_exit(app, app.close()[0])
    expect(os.listdir(directory) == [b"\xff.log"], f"files made: {os.listdir(directory)}")
    with open(name, "rb") as journal:
        records = journal.read().decode("utf-8").split("\n")[:-1]
    expect(records[1].endswith(" Device found at 0."), f"the journal: {records}")

    forged = "/nonexistent/\x1b[2J\n[typed] forged line"
    app = start_program(screen, PIPEABORT_JOURNAL=forged, AIOUSB_TITLE="\x1b]0;pwned\x07")
    notice = ("Journal: cannot open /nonexistent/\\x1B[2J\\n[typed] forged line: "
              "No such file or directory.")
    lines = app.wait_log("the journal's notice", lambda l: len(l) >= 2)
    print("\n".join(lines))
    expect(sorted(lines) == sorted(["Device found at 0.", notice]), f"the log: {lines}")
    e2e.expect_exit(app, app.close()[0])
    expect(app.stderr() == f"pipeabort: {notice}\n", f"stderr: {app.stderr()!r}")


def case_two_instances(screen):
    """Two programs on one journal: the second says so in its log and
    writes a journal of its own; neither file holds the other's lines."""
    path = screen.file("shared.log")
    other = screen.file("shared.2.log")
    first = start_program(screen, ["--journal", path])
    first.wait_log("the first's resolve line", lambda l: len(l) >= 1)
    poll("the first's journal", lambda: os.path.exists(path) and os.path.getsize(path) > 0)
    second = virtual_screen.App(screen, APP, args=["--journal", path])
    # Both windows have the same title: the second is the one found last.
    windows = poll("two windows", lambda: (lambda w: w if len(w) == 2 else None)(
        virtual_screen.run("xdotool", "search", "--onlyvisible", "--name", "^MainForm$",
                           env=screen.env, check=False).stdout.split()))
    second.window = [w for w in windows if w != first.window][0]
    notice = f"Journal: {path} is in use by another pipeabort; writing to {other}."
    lines = second.wait_log("the second's notice", lambda l: notice in l)
    print("\n".join(lines))
    second.click(LAUNCH)
    second.wait_log("the second's worker", lambda l: "Reading" + ELLIPSIS in l)
    for app in (second, first):
        code, _ = end_by(app, "SIGTERM")
        e2e.expect_exit(app, code)
    for file, launched in ((path, False), (other, True)):
        with open(file, encoding="utf-8") as journal:
            texts = [r.split(" ", 1)[1] for r in journal.read().split("\n")[:-1]]
        print(f"{os.path.basename(file)}: {texts}")
        expect(texts[0].startswith("[journal] pipeabort ") and texts[-1] == "[journal] closed",
               f"{file}: {texts}")
        expect(("Launching bulk read thread" + ELLIPSIS in texts) == launched,
               f"{file} holds the other instance's lines: {texts}")


def case_rotation_while_streaming(screen):
    """Four workers stream while the journal is rotated twice as logrotate
    does it (mv): the renamed files and the new one hold every line of the
    log, in its order, once; each new file says it continues."""
    path = screen.file("run.log")
    app = start_program(screen, ["--journal", path], AIOUSB_SIM_STREAM="64@10")
    app.wait_log("the resolve line", lambda l: len(l) >= 1)
    for _ in range(4):
        app.click(LAUNCH)
    app.wait_log("four workers reading",
                 lambda l: l.count("Launching bulk read thread" + ELLIPSIS) == 4
                 and l.count("Read 40B.") >= 4)
    rotated = []
    for r in (1, 2):
        time.sleep(0.6)
        rotated.append(screen.file(f"run.log.{r}"))
        os.rename(path, rotated[-1])
        poll("the journal under its name again", lambda: os.path.exists(path))
    time.sleep(0.6)
    # The workers end, so that the log holds still for its copy.
    for _ in range(40):
        app.click(e2e.ABORT)
        time.sleep(0.2)
        if app.lines().count("Bulk read thread done.") == 4:
            break
    logged = app.wait_log("the workers' ends",
                          lambda l: l.count("Bulk read thread done.") == 4)
    e2e.expect_exit(app, app.close()[0])
    journaled = []
    continued = 0
    for file in rotated + [path]:
        with open(file, encoding="utf-8") as journal:
            texts = [r.split(" ", 1)[1] for r in journal.read().split("\n")[:-1]]
        print(f"{os.path.basename(file)}: {len(texts)} records; {texts[0]}")
        continued += texts[0].startswith(
            "[journal] continues after the file was moved or deleted; 0 lines missed; ")
        journaled += [t for t in texts if not t.startswith("[journal] ")]
    print(f"{len(logged)} lines in the log, {len(journaled)} in the three files")
    expect(continued == 2, f"{continued} files say they continue, not 2")
    expect(journaled == logged, "the files together are not the log")


def main():
    name = sys.argv[1]
    screen = None
    try:
        screen = Screen()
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
