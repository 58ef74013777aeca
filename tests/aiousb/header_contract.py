#!/usr/bin/env python3
"""The device library's header is the one contract between the library, the
program and the tests' fake. C functions link by name alone, so a changed
parameter would still link: the build has to stop instead. This compiles the
files that declare, call or define the five functions against a changed copy
of the header, one change at a time, and expects each to fail where the
declaration disagrees; unchanged, they must all compile.

    header_contract.py COMPILE_COMMANDS_JSON SOURCE_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

HEADER = "aiousb/include/aiousb/aiousb.h"
PROGRAM_CALLS = "device/Resolve.cpp"  # includes device/AIOUSB.h, the five calls' shapes
LIBRARY = "aiousb/src/Exports.cpp"
FAKE = "tests/fakes/FakeAiousb.cpp"
MISSING_ONE = "tests/e2e/MissingOne.cpp"

STATIC = r"static assertion failed"
CONFLICT = r"conflicting declaration of C function|ambiguating new declaration"

# (what changes, old text, new text, {file compiled: (where the error stands, what it says)})
CASES = [
    ("AIOUSB_CloseDevice takes a signed slot",
     "uint32_t AIOUSB_CloseDevice(uint32_t DeviceIndex);",
     "uint32_t AIOUSB_CloseDevice(int32_t DeviceIndex);",
     {PROGRAM_CALLS: ("device/AIOUSB.h", STATIC), LIBRARY: (LIBRARY, CONFLICT),
      FAKE: (FAKE, CONFLICT), MISSING_ONE: (MISSING_ONE, CONFLICT)}),
    ("GetDevices answers a signed mask",
     "uint32_t GetDevices(void);",
     "int32_t GetDevices(void);",
     {PROGRAM_CALLS: ("device/AIOUSB.h", STATIC), LIBRARY: (LIBRARY, CONFLICT),
      FAKE: (FAKE, CONFLICT)}),
    ("ResolveDeviceIndex takes a 16-bit mode",
     "uint32_t ResolveDeviceIndex(uint32_t DeviceIndex);",
     "uint32_t ResolveDeviceIndex(uint16_t DeviceIndex);",
     {PROGRAM_CALLS: ("device/AIOUSB.h", STATIC), LIBRARY: (LIBRARY, CONFLICT),
      FAKE: (FAKE, CONFLICT)}),
    ("GetDeviceHandle stores the handle as an integer",
     "uint32_t GetDeviceHandle(uint32_t DeviceIndex, void** Handle);",
     "uint32_t GetDeviceHandle(uint32_t DeviceIndex, uintptr_t* Handle);",
     {PROGRAM_CALLS: ("device/AIOUSB.h", STATIC), LIBRARY: (LIBRARY, CONFLICT), FAKE: (FAKE, CONFLICT)}),
    ("AWU_GenericBulkIn takes a 64-bit size",
     "void* pData, uint32_t DataSize,",
     "void* pData, uint64_t DataSize,",
     {PROGRAM_CALLS: ("device/AIOUSB.h", STATIC), LIBRARY: (LIBRARY, CONFLICT),
      FAKE: (FAKE, CONFLICT), MISSING_ONE: (MISSING_ONE, CONFLICT)}),
]


def syntax_commands(compile_commands, source_dir):
    """The build's compile command of each file, turned into a syntax check."""
    with open(compile_commands) as file:
        entries = json.load(file)
    commands = {}
    for entry in entries:
        name = os.path.relpath(entry["file"], source_dir)
        args = shlex.split(entry["command"])
        checked = [args[0]]
        skip = False
        for arg in args[1:]:
            if skip:
                skip = False
            elif arg == "-o":
                skip = True
            elif arg != "-c":
                checked.append(arg)
        commands[name] = (entry["directory"], checked + ["-fsyntax-only"])
    return commands


def compile_with(header_dir, command):
    directory, args = command
    # First on the search path: this copy of the header shadows the real one.
    args = [args[0], "-I" + header_dir] + args[1:]
    return subprocess.run(args, cwd=directory, capture_output=True, text=True)


def main(argv):
    compile_commands, source_dir = argv[1:3]
    commands = syntax_commands(compile_commands, source_dir)
    files = sorted({name for *_, expected in CASES for name in expected})
    missing = [name for name in files if name not in commands]
    if missing:
        print(f"FAILED: no compile command for {missing}", file=sys.stderr)
        return 1
    with open(os.path.join(source_dir, HEADER)) as file:
        original = file.read()

    failures = []
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "aiousb", "aiousb.h")
        os.mkdir(os.path.dirname(copy))

        with open(copy, "w") as file:
            file.write(original)
        for name in files:
            result = compile_with(work, commands[name])
            print(f"unchanged header: {name}: exit {result.returncode}")
            if result.returncode != 0:
                failures.append(f"{name} does not compile with the header as it is:\n"
                                f"{result.stderr}")

        for what, old, new, expected in CASES:
            if original.count(old) != 1:
                failures.append(f"{what}: the header does not hold {old!r} once")
                continue
            with open(copy, "w") as file:
                file.write(original.replace(old, new))
            for name, (where, says) in expected.items():
                result = compile_with(work, commands[name])
                errors = [line for line in result.stderr.splitlines() if " error: " in line]
                found = [line for line in errors
                         if where in line.split(" error: ")[0] and re.search(says, line)]
                print(f"{what}: {name}: exit {result.returncode}, "
                      f"{found[0].split(source_dir + '/')[-1] if found else 'no such error'}")
                if result.returncode == 0 or not found:
                    failures.append(f"{what}: {name} should fail in {where} ({says}); "
                                    f"exit {result.returncode}, errors: {errors[:3]}")

    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
