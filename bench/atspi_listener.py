#!/usr/bin/python3
"""What a screen reader meets while the log streams: the real program on a
virtual screen with the accessibility bus on, WORKERS workers reading at the
simulated device's full speed, and one pyatspi listener for the log's text
events. Counts the events it receives per second, and times the queries a
screen reader makes meanwhile (the log's character count, its last 200
characters), every half second. A query the program does not answer within
the library's timeout counts as failed.

Usage: PIPEABORT=build/release/bin/pipeabort bench/atspi_listener.py [SECONDS] [WORKERS] [RUNS]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import screen_reader as sr  # noqa: E402  the session bus and the listener
import virtual_screen as vs  # noqa: E402  the virtual screen and the window's buttons


class Times:
    """Query times as a child run reports them."""

    def __init__(self, values):
        self.__dict__.update(values)


class Queries:
    """Times the log's character count and a read of its end."""

    def __init__(self, log):
        self.text = log.queryText()
        self.count_ms = []
        self.read_ms = []
        self.failed = 0
        self.failed_ms = []
        self.errors = {}

    def __call__(self):
        start = time.monotonic()
        try:
            count = self.text.characterCount
            middle = time.monotonic()
            self.text.getText(max(0, count - 200), count)
            end = time.monotonic()
        except Exception as error:
            message = str(error).split(". ", 1)[0]
            self.errors[message] = self.errors.get(message, 0) + 1
            self.failed += 1
            self.failed_ms.append((time.monotonic() - start) * 1000)
            return
        self.count_ms.append((middle - start) * 1000)
        self.read_ms.append((end - middle) * 1000)


def figures(values):
    if not values:
        return "none answered"
    return f"median {statistics.median(values):.2f} ms, worst {max(values):.2f} ms"


def one_run(program, seconds, workers):
    screen = vs.Screen()
    bus = None
    try:
        bus = sr.Bus(screen)
        app = vs.App(screen, program, AIOUSB_SIM_STREAM="512")
        app.wait_log("the resolve line", lambda lines: len(lines) >= 1)
        log = sr.find_log(app.proc.pid)
        idle = Queries(log)
        sr.turn(1.0, every=0.1, call=idle)
        listener = sr.Listener(keep=False)
        for _ in range(workers):
            app.click(vs.LAUNCH)
        sr.turn(2.0)  # the workers under way
        listener.counts.clear()
        listener.total = 0
        busy = Queries(log)
        start = time.monotonic()
        listener.per_second.clear()
        sr.turn(seconds, every=0.5, call=busy)
        took = time.monotonic() - start
        first = int(start)
        per_second = [listener.per_second.get(second, 0)
                      for second in range(first, int(start + took) + 1)]
        listener.close()
        rates = {kind: count / took for kind, count in listener.counts.items()}
        code, close_s = app.close()

        def times(queries):
            return {key: getattr(queries, key)
                    for key in ("count_ms", "read_ms", "failed", "failed_ms", "errors")}
        return {"rates": rates, "total": listener.total / took, "idle": times(idle),
                "busy": times(busy), "code": code, "close_s": close_s, "per_second": per_second}
    finally:
        if bus is not None:
            bus.close()
        screen.close()


def main():
    parser = vs.bench_arguments(__doc__, seconds=15)
    parser.add_argument("runs", nargs="?", type=int, default=3,
                        help="runs, each in a process of its own (default 3)")
    # A child's run: one, its figures as JSON on its last line.
    parser.add_argument("--one-run", action="store_true", help=argparse.SUPPRESS)
    args = vs.bench_parse(parser)
    if args.one_run:
        print(json.dumps(one_run(args.program, args.seconds, args.workers)))
        return 0
    seconds, workers, runs, program = args.seconds, args.workers, args.runs, args.program
    results = []
    for number in range(runs):
        # A process for each run: the accessibility library keeps its first
        # bus for the life of the process.
        child = subprocess.run([sys.executable, __file__, "--one-run", "--program", program,
                                str(seconds), str(workers)],
                               stdout=subprocess.PIPE, text=True)
        if child.returncode != 0:
            print(f"run {number + 1} failed", file=sys.stderr)
            return 1
        result = json.loads(child.stdout.strip().splitlines()[-1])
        result["idle"], result["busy"] = Times(result["idle"]), Times(result["busy"])
        results.append(result)
        busy = result["busy"]
        print(f"run {number + 1}: {result['total']:,.0f} events/s "
              + ", ".join(f"{kind.split(':', 1)[1]} {rate:,.0f}/s"
                          for kind, rate in sorted(result["rates"].items())))
        print(f"  idle:      character count {figures(result['idle'].count_ms)}; "
              f"read of the end {figures(result['idle'].read_ms)}")
        print(f"  streaming: character count {figures(busy.count_ms)}; "
              f"read of the end {figures(busy.read_ms)}; "
              f"{busy.failed} of {busy.failed + len(busy.count_ms)} queries failed"
              + (f" (after {figures(busy.failed_ms)})" if busy.failed else ""))
        for message, count in busy.errors.items():
            print(f"    {count} x {message}")
        print(f"  events handed to the listener, second by second: "
              + " ".join(format(n, ",") for n in result["per_second"]))
        print(f"  closed: exit {result['code']} in {result['close_s'] * 1000:.0f} ms", flush=True)
    every_count = [v for r in results for v in r["busy"].count_ms]
    every_read = [v for r in results for v in r["busy"].read_ms]
    failed = sum(r["busy"].failed for r in results)
    asked = failed + len(every_count)
    print(f"\n{workers} workers at full speed, {runs} runs of {seconds:.0f} s:")
    print(f"  events per second: median {statistics.median(r['total'] for r in results):,.0f} "
          f"(runs: {', '.join(format(r['total'], ',.0f') for r in results)})")
    print(f"  character count: {figures(every_count)}")
    print(f"  read of the last 200 characters: {figures(every_read)}")
    failed_ms = [v for r in results for v in r["busy"].failed_ms]
    print(f"  failed queries: {failed} of {asked}"
          + (f", each failing after {figures(failed_ms)}" if failed_ms else ""))
    return 0 if all(r["code"] == 0 for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
