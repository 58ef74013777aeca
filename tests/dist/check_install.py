#!/usr/bin/env python3
"""Checks an installed tree: exactly the files an install should hold, the
program finding its own libraries there, and the desktop entry, icon and
AppStream data pointing at each other.

    check_install.py ROOT PREFIX BINDIR PRIVATE_LIBDIR DATADIR MANDIR DOCDIR
                     UDEV_RULES_DIR APPSTREAM_ID [VID:PID...]

ROOT is where the tree was installed (a DESTDIR, or an unpacked package),
and must hold nothing else; the directories are relative to PREFIX unless
absolute; the IDs are the devices the udev rule should name (none: no rule
is installed).
"""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def runpath(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    match = re.search(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", out)
    return match.group(1) if match else None


def main(argv):
    if len(argv) < 10:
        print(__doc__, file=sys.stderr)
        return 2
    root, prefix, bindir, libdir, datadir, mandir, docdir, udevdir, appstream_id = argv[1:10]
    ids = argv[10:]
    def at(*parts):
        # Where a path below the prefix (or an absolute one) lies below ROOT.
        return os.path.join(prefix, *parts).lstrip("/")

    def there(*parts):
        return os.path.join(root, at(*parts))

    rule = at(udevdir, "70-pipeabort.rules")
    expected = {
        at(bindir, "pipeabort"),
        at(libdir, "libaiousb.so.1"),
        at(libdir, "libaiousb.so.1.0.0"),
        at(libdir, "libpawin32.so.1"),
        at(libdir, "libpawin32.so.1.0.0"),
        at(datadir, "applications", "pipeabort.desktop"),
        at(datadir, "icons", "hicolor", "scalable", "apps", "pipeabort.svg"),
        at(datadir, "metainfo", f"{appstream_id}.metainfo.xml"),
        at(mandir, "man1", "pipeabort.1.gz"),
        at(docdir, "usb.md"),
        at(docdir, "copyright"),
        at(docdir, "changelog.gz"),
    }
    if ids:
        expected.add(rule)
    found = files_under(root)
    for path in sorted(found - expected):
        expect(False, f"installed but not expected: {path}")
    for path in sorted(expected - found):
        expect(False, f"missing: {path}")
    if failures:
        return report()

    # The loader finds both libraries in the private folder, through the
    # program's run path alone.
    program = there(bindir, "pipeabort")
    expect(os.access(program, os.X_OK), "the program is not executable")
    expect((runpath(program) or "").startswith("$ORIGIN/"),
           f"the program's run path is not relative: {runpath(program)}")
    expect(runpath(there(libdir, "libaiousb.so.1")) == "$ORIGIN",
           f"libaiousb's run path: {runpath(there(libdir, 'libaiousb.so.1'))}")
    expect(runpath(there(libdir, "libpawin32.so.1")) is None, "libpawin32 has a run path")
    env = {key: value for key, value in os.environ.items() if not key.startswith("LD_")}
    env["LD_TRACE_LOADED_OBJECTS"] = "1"
    trace = subprocess.run([program], env=env, capture_output=True, text=True).stdout
    for library in ("libaiousb.so.1", "libpawin32.so.1"):
        match = re.search(rf"^\s*{re.escape(library)} => (/\S+)", trace, re.M)
        where = os.path.realpath(match.group(1)) if match else "nowhere"
        expect(os.path.dirname(where) == os.path.realpath(there(libdir)),
               f"{library} is loaded from {where}, not from {libdir}")

    # The menu entry starts the installed program and shows the installed icon.
    with open(there(datadir, "applications", "pipeabort.desktop"), encoding="utf-8") as file:
        entry = dict(line.split("=", 1) for line in file.read().splitlines() if "=" in line)
    expect(entry.get("Exec") == "pipeabort", f"Exec={entry.get('Exec')}")
    expect(entry.get("Icon") == "pipeabort", f"Icon={entry.get('Icon')}")
    metainfo = ElementTree.parse(there(datadir, "metainfo", f"{appstream_id}.metainfo.xml"))
    expect(metainfo.findtext("id") == appstream_id, f"AppStream id {metainfo.findtext('id')}")
    expect(metainfo.findtext("launchable") == "pipeabort.desktop",
           f"AppStream launchable {metainfo.findtext('launchable')}")

    if ids:
        with open(os.path.join(root, rule), encoding="utf-8") as file:
            lines = [line for line in file.read().splitlines() if not line.startswith("#")]
        wanted = []
        for vid, pid in (pair.split(":") for pair in ids):
            wanted.append(f'SUBSYSTEM=="usb", ATTRS{{idVendor}}=="{vid}", '
                          f'ATTRS{{idProduct}}=="{pid}", MODE="0660", TAG+="uaccess"')
        expect(lines == wanted, f"the udev rule reads {lines}, not {wanted}")
    return report()


def report():
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    if not failures:
        print("the installed tree is complete")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
