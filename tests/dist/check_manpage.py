#!/usr/bin/env python3
"""Checks the built manual page: man formats it without a warning, it has
the sections a reader looks for, no sentence ends in two full stops (a
code span that ends with one, before the sentence's own), and its
ENVIRONMENT section describes every AIOUSB_ variable the device library
reads and the program's own variables, and at 80 columns no line is wider
than the terminal (a preformatted line would wrap).

    check_manpage.py PAGE LIBRARY_SOURCES
"""
import glob
import os
import re
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "THE LOG", "TRIALS", "DISPLAY",
            "THE JOURNAL", "ENVIRONMENT", "STATUSES", "REAL HARDWARE", "EXIT STATUS", "EXAMPLES", "FILES",
            "SEE ALSO"]
PROGRAM_VARIABLES = {"PIPEABORT_JOURNAL"}


def main(argv):
    page, sources = argv[1:3]
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200", MAN_KEEP_FORMATTING="")
    result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env,
                            capture_output=True, text=True)
    failures = []
    if result.returncode != 0 or result.stderr.strip():
        failures.append(f"man: exit {result.returncode}: {result.stderr.strip()}")
    text = result.stdout

    headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
    if headings != SECTIONS:
        failures.append(f"sections {headings}, expected {SECTIONS}")

    for line in text.splitlines():
        if re.search(r"(?<!\.)\.\.(?!\.)", line):
            failures.append(f"a doubled full stop: {line.strip()}")

    environment = text.split("\nENVIRONMENT\n", 1)[-1].split("\nSTATUSES\n", 1)[0]
    terms = set(re.findall(r"^ {7}((?:AIOUSB|PIPEABORT)_[A-Z0-9_]+)$", environment, re.M))
    read = set(PROGRAM_VARIABLES)
    for path in glob.glob(os.path.join(sources, "*.cpp")) + glob.glob(os.path.join(sources, "*.h")):
        with open(path, encoding="utf-8") as file:
            read |= set(re.findall(r'"(AIOUSB_[A-Z0-9_]+)"', file.read()))
    if not read:
        failures.append(f"no AIOUSB_ variable found in {sources}")
    for name in sorted(read - terms):
        failures.append(f"ENVIRONMENT does not describe {name}")

    narrow = subprocess.run(["man", "-E", "UTF-8", "-l", page],
                            env=dict(env, MANWIDTH="80"), capture_output=True, text=True)
    for number, line in enumerate(narrow.stdout.splitlines(), 1):
        if len(line.expandtabs()) > 80:
            failures.append(f"line {number} is {len(line.expandtabs())} columns wide at 80: "
                            f"{line.strip()}")

    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
