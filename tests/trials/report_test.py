#!/usr/bin/env python3
"""The report of a run of trials, read back with the parsers a CI service
would use: the JUnit XML with ElementTree, the summary with json. Runs the
real program with --trials and --report under the offscreen platform."""
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

APP = os.environ["PIPEABORT"]


def run(folder, name, trials, args=(), **settings):
    """name: the report's file name; the summary's is it with .json for .xml,
    or with .json added."""
    report = os.path.join(folder, name)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", **settings)
    proc = subprocess.run([APP, "--trials", str(trials), "--settle", "50", "--report", report,
                           *args], env=env, capture_output=True, text=True, timeout=120)
    with open(report, "rb") as f:
        suites = ET.parse(f).getroot()
    summary_name = name[:-4] + ".json" if name.endswith(".xml") else name + ".json"
    with open(os.path.join(folder, summary_name), encoding="utf-8") as f:
        summary = json.load(f)
    return proc, suites, summary


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    with tempfile.TemporaryDirectory() as folder:
        # Hangs at the trial seed 7 names (draws of 1 in 20), goes on past them.
        proc, suites, summary = run(folder, "keep.xml", 30, ["--keep-going", "--deadline", "250"],
                                    AIOUSB_SIM_FAULT="abort-ignored:1/20,seed:7")
        print(proc.stdout, end="")
        check(suites.tag == "testsuites", suites.tag)
        suite = suites.find("testsuite")
        cases = suite.findall("testcase")
        check(len(cases) == 30 == int(suite.get("tests")) == summary["run"],
              f"{len(cases)} cases, tests={suite.get('tests')}, run={summary['run']}")
        failed = [c for c in cases if c.find("failure") is not None]
        check(int(suite.get("failures")) == len(failed) == summary["verdicts"]["hung"] > 0,
              f"failures {suite.get('failures')} {len(failed)} {summary['verdicts']}")
        check(int(suite.get("errors")) == 0 == summary["verdicts"]["error"], "errors")
        for case in failed:
            failure = case.find("failure")
            check(failure.get("type") == "hung", failure.attrib)
            check("still waiting" in failure.get("message"), failure.get("message"))
        names = [c.get("name") for c in cases]
        check(names == [f"trial {i}" for i in range(1, 31)], names[:3])
        hung = [int(c.get("name").split()[1]) for c in failed]
        check([n["trial"] for n in summary["not_ended"]] == hung, (summary["not_ended"], hung))
        check(summary["exit_status"] == proc.returncode == 4, (summary["exit_status"], proc.returncode))
        times = summary["abort_to_end_us"]
        check(0 < times["p50"] <= times["p90"] <= times["p99"] <= times["max"], times)
        slowest = cases[summary["slowest_trial"] - 1]
        check(abs(float(slowest.get("time")) * 1e6 - times["max"]) < 1, (slowest.attrib, times))
        check(summary["trials"] == 30 and summary["keep_going"] and summary["stopped"] is None,
              summary)
        check(abs(float(suite.get("time")) - summary["seconds"]) < 1e-5, suite.get("time"))
        props = {p.get("name"): p.get("value") for p in suite.find("properties")}
        check(props["workers"] == "1" and props["settle_ms"] == "50" and
              props["exit_status"] == "4", props)

        # An error is a JUnit error, and a run that stops says so.
        proc, suites, summary = run(folder, "error.report", 5, ["--deadline", "100"],
                                    AIOUSB_SIM_FAULT="handle-error:5")
        suite = suites.find("testsuite")
        check(proc.returncode == 5 == summary["exit_status"], proc.returncode)
        check(summary["stopped"] == "hang" and summary["run"] == 1, summary)
        error = suite.find("testcase").find("error")
        check(error is not None and error.get("type") == "error", ET.tostring(suite))
        check(error.get("message").startswith("Error 5d from GetDeviceHandle."), error.attrib)
        check(summary["abort_to_end_us"] is None and summary["slowest_trial"] is None, summary)
        check(sorted(os.listdir(folder)) ==
              ["error.report", "error.report.json", "keep.json", "keep.xml"], os.listdir(folder))
    print("passed")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
