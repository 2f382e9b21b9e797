#!/usr/bin/python3
"""Times Python's imaplib reading the same captured UID FETCH answer as bench/imap_bench.cpp.

usage: imap_imaplib.py CAPTURE [--repeat N]   (the capture ends with the tagged line "a1 OK")
Prints the median wall and CPU time of one full pass.
"""
import argparse
import io
import imaplib
import re
import statistics
import time


def parse(data):
    im = imaplib.IMAP4.__new__(imaplib.IMAP4)
    im.debug = 0
    im._mode_ascii()
    im.file = io.BytesIO(data)
    im.tagpre = b"a"
    im.tagre = re.compile(br"(?P<tag>a\d+) (?P<type>[A-Z]+) (?P<data>.*)", re.ASCII)
    im.tagged_commands = {b"a1": None}
    im.untagged_responses = {}
    im.continuation_response = ""
    im.is_readonly = False
    im._cmd_log_len, im._cmd_log_idx, im._cmd_log = 10, 0, {}
    while im.tagged_commands[b"a1"] is None:
        im._get_response()
    return im.untagged_responses.get("FETCH", [])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("capture")
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    data = open(a.capture, "rb").read()
    times, cpu = [], []
    count = 0
    for _ in range(a.repeat):
        t, c = time.perf_counter(), time.process_time()
        fetch = parse(data)
        times.append(time.perf_counter() - t)
        cpu.append(time.process_time() - c)
        count = len(fetch)
    print(f"imaplib: median wall {statistics.median(times) * 1000:.1f} ms, "
          f"cpu {statistics.median(cpu) * 1000:.1f} ms per pass ({count} entries)")


if __name__ == "__main__":
    main()
