#!/usr/bin/python3
"""The header-decode row of scripts/bench: bench/message_run.sh's two sides (Orvelle's
header records and Python's email package on the same 10,000 captured FETCH responses),
printed as one line of the email API table, the ratio of records per second beside its goal.

usage: message_row.py BUILD_DIR
"""
import json
import os
import re
import subprocess
import sys

GOAL = 20.0


def main():
    build = sys.argv[1]
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "message_run.sh")
    out = subprocess.run([run, build, "--benchmark_filter=^Records$", "--benchmark_format=json",
                          "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    python_rate = float(re.search(r"python_email_records_per_second=(\d+)", out).group(1))
    report = json.loads(out[out.index("{"):])
    median = next(b for b in report["benchmarks"] if b.get("aggregate_name") == "median")
    orvelle_rate = median["items_per_second"]
    ratio = orvelle_rate / python_rate
    print("%-28s %9s %9s %9s %8s %8s %-12s %s" % (
        "header decode (records/s)", "%.0f" % orvelle_rate, "%.0f" % python_rate, "-", "-",
        "%.1fx" % ratio, ">=20x email", "ok" if ratio >= GOAL else "MISSED"))


if __name__ == "__main__":
    main()
