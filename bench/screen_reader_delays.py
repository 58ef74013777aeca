#!/usr/bin/python3
"""What a screen reader user meets while the log streams at full speed:
Orca itself (speech-dispatcher's dummy output) on a virtual screen, WORKERS
workers reading the simulated device as fast as it answers, and the delays
Orca's debug log gives from a key to the words it brings:

- Tab: from Tab (or Shift+Tab) between two buttons to the button's name;
- key echo: from a letter typed into the log to the letter;
- find: from Ctrl+F to "Find", and from a query typed to its status.

A delay not spoken within the timeout counts as the timeout and is marked
">". Medians over all samples of all runs, and each run's own.

Usage: PIPEABORT=build/release/bin/pipeabort bench/screen_reader_delays.py [SECONDS] [WORKERS]
           [--runs N] [--timeout S]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import screen_reader as sr  # noqa: E402  the session bus, Orca
import virtual_screen as vs  # noqa: E402  the virtual screen and the window's buttons

BUTTONS = {"Tab": "Abort Pipe", "shift+Tab": "Launch Bulk"}
LETTERS = "qjzw"


def one_run(program, seconds, workers, timeout, samples, keep_log=None):
    screen = vs.Screen()
    bus = orca = app = None
    try:
        bus = sr.Bus(screen)
        orca = sr.Orca(screen)
        app = vs.App(screen, program, AIOUSB_SIM_STREAM="512", **sr.APP_SETTINGS)
        app.wait_log("the resolve line", lambda lines: len(lines) >= 1)
        for _ in range(workers):
            app.click(vs.LAUNCH)  # the focus stays on Launch Bulk
        time.sleep(seconds)  # the workers under way, Orca's queue as it grows
        result = {"tab": [], "echo": [], "find": [], "status": []}

        def timed(key_args, match, into):
            since = time.time()
            app.xdotool(*key_args)
            delay = orca.wait_for(since, match, timeout)
            into.append(timeout if delay is None else delay)
            return delay

        for number in range(samples):
            key = "Tab" if number % 2 == 0 else "shift+Tab"
            name = BUTTONS[key]
            timed(("key", key), lambda said, name=name: name in said, result["tab"])
        app.click(vs.LOG)
        app.xdotool("key", "ctrl+End")
        for number in range(samples):
            letter = LETTERS[number % len(LETTERS)]
            timed(("key", letter), lambda said, letter=letter: said.strip() == letter,
                  result["echo"])
        timed(("key", "ctrl+f"), lambda said: said.startswith("Find"), result["find"])
        # A query that no line holds: its status is settled and final.
        timed(("type", "--delay", "0", "zqx"), lambda said: "not found" in said.lower(),
              result["status"])
        result["bad_content"] = len(orca.debug_lines("bad content sent to speak()"))
        result["utterances"] = len(orca.spoken())
        return result
    finally:
        for part in (app, orca, bus):
            if part is None:
                continue
            try:
                if part is app:
                    app.proc.kill()
                    app.proc.wait()
                elif part is orca:
                    orca.close(keep_log)
                else:
                    part.close()
            except Exception as error:  # a flooded bus may not answer in time
                print(f"(closing: {error})", file=sys.stderr)
        screen.close()


def figures(values, timeout):
    if not values:
        return "none"
    shown = ", ".join((">" if v >= timeout else "") + f"{v:.2f}" for v in values)
    median = statistics.median(values)
    return f"median {'>' if median >= timeout else ''}{median:.2f} s ({shown})"


def main():
    parser = vs.bench_arguments(__doc__, seconds=5)
    parser.add_argument("--runs", type=int, default=3, help="runs, each with its own Orca")
    parser.add_argument("--samples", type=int, default=4, help="Tabs and letters per run")
    parser.add_argument("--timeout", type=float, default=20.0,
                        help="seconds to wait for each utterance (default 20)")
    parser.add_argument("--keep-logs", metavar="DIR",
                        help="keep Orca's debug log of each run in DIR (orca-N.log)")
    parser.add_argument("--one-run", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--log-file", help=argparse.SUPPRESS)
    args = vs.bench_parse(parser)
    if args.one_run:
        print(json.dumps(one_run(args.program, args.seconds, args.workers, args.timeout,
                                 args.samples, args.log_file)))
        return 0
    if args.keep_logs:
        os.makedirs(args.keep_logs, exist_ok=True)
    results = []
    for number in range(args.runs):
        # A process for each run: the accessibility library keeps its first
        # bus for the life of the process.
        child = subprocess.run([sys.executable, __file__, "--one-run", "--program", args.program,
                                "--timeout", str(args.timeout), "--samples", str(args.samples),
                                str(args.seconds), str(args.workers)]
                               + (["--log-file", os.path.join(args.keep_logs,
                                                              f"orca-{number + 1}.log")]
                                  if args.keep_logs else []),
                               stdout=subprocess.PIPE, text=True)
        if child.returncode != 0:
            print(f"run {number + 1} failed", file=sys.stderr)
            return 1
        result = json.loads(child.stdout.strip().splitlines()[-1])
        results.append(result)
        print(f"run {number + 1}: tab {figures(result['tab'], args.timeout)}; "
              f"echo {figures(result['echo'], args.timeout)}; "
              f"Ctrl+F {figures(result['find'], args.timeout)}; "
              f"status {figures(result['status'], args.timeout)}; "
              f"{result['utterances']} utterances, "
              f"{result['bad_content']} bad contents sent to speak()", flush=True)
    print(f"\nOrca with {args.workers} workers at full speed, {args.runs} runs "
          f"(a delay of >{args.timeout:g} s was not spoken in time):")
    for key, what in (("tab", "Tab to a button"), ("echo", "key echo in the log"),
                      ("find", "Ctrl+F announced"), ("status", "find status spoken")):
        print(f"  {what}: {figures([v for r in results for v in r[key]], args.timeout)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
