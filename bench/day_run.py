#!/usr/bin/env python3
"""A day at full speed, shortened: the real program on a virtual screen
with four workers streaming as fast as the simulated device gives blocks.
Samples its resident memory and extrapolates the growth per hour.

Usage: PIPEABORT=build/release/bin/pipeabort bench/day_run.py [SECONDS] [WORKERS]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import virtual_screen as vs  # noqa: E402  the virtual screen and the window's buttons


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def slope_per_hour(samples):
    """Least-squares slope of (seconds, MiB) samples, in MiB per hour."""
    n = len(samples)
    mean_t = sum(t for t, _ in samples) / n
    mean_m = sum(m for _, m in samples) / n
    num = sum((t - mean_t) * (m - mean_m) for t, m in samples)
    den = sum((t - mean_t) ** 2 for t, _ in samples)
    return num / den * 3600 if den else 0.0


def main():
    args = vs.bench_parse(vs.bench_arguments(__doc__, seconds=600))
    seconds, workers, program = args.seconds, args.workers, args.program
    screen = vs.Screen()
    try:
        app = vs.App(screen, program, AIOUSB_SIM_STREAM="512")
        app.wait_log("the resolve line", lambda lines: len(lines) >= 1)
        pid = app.proc.pid
        before = resident_mib(pid)
        for _ in range(workers):
            app.click(vs.LAUNCH)
        start = time.monotonic()
        cpu0 = cpu_seconds(pid)
        samples = []
        print(f"{workers} workers streaming; resident {before:.1f} MiB before the launches")
        while True:
            now = time.monotonic() - start
            samples.append((now, resident_mib(pid)))
            if len(samples) % 12 == 1:
                print(f"  {now:6.0f} s  {samples[-1][1]:8.1f} MiB", flush=True)
            if now >= seconds:
                break
            time.sleep(5)
        busy = (cpu_seconds(pid) - cpu0) / seconds
        # The first minute holds the start-up's own growth.
        steady = [s for s in samples if s[0] >= min(60, seconds / 4)]
        rate = slope_per_hour(steady)
        print(f"resident {samples[0][1]:.1f} -> {samples[-1][1]:.1f} MiB in {seconds:.0f} s; "
              f"growth {rate:.1f} MiB per hour (target <= 150 MB), "
              f"{rate * 24 / 1024:.2f} GiB per day; the program used {busy:.2f} cores")
        code, close_seconds = app.close()
        print(f"closed with {workers} workers streaming: exit {code} "
              f"in {close_seconds * 1000:.0f} ms")
        return 0 if code == 0 else 1
    finally:
        screen.close()


if __name__ == "__main__":
    sys.exit(main())
