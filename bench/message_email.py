#!/usr/bin/python3
"""The Python side of bench/message_bench.cpp: Python's email package doing the same work on
the same capture -- for each message, parse its header block, decode its subject and
address names (RFC 2047), undo the body window's transfer encoding and charset and build a
plain-text excerpt.

usage: message_email.py CAPTURE [--repeat N]
Prints the median records per second.
"""
import argparse
import re
import statistics
import time
from email import message_from_bytes
from email.errors import HeaderParseError
from email.header import decode_header, make_header
from email.policy import compat32

LITERAL = re.compile(rb"(BODY\[1\]<0>|BODY\[HEADER\.FIELDS \(REFERENCES CONTENT-TRANSFER-ENCODING\)\]) \{(\d+)\}\r\n")
PART1 = re.compile(rb'^\("text" "[^"]*" \("charset" "([^"]+)"\) NIL NIL "([^"]+)"', re.I)
QUOTED = re.compile(rb'"((?:[^"\\]|\\.)*)"')
STYLE = re.compile(r"<style.*>.*(?:</style>)?", re.S)
TAG = re.compile(r"<.*?>")
OPEN = re.compile(r"<[^>]*")
MIME_LINE = re.compile(r"^Content-[A-Za-z\-]+:")


def extract(data):
    """Per message: header block, body window, part-1 description, quoted envelope strings."""
    out = []
    for chunk in data.split(b"\r\n* ")[0:]:
        fields = {}
        pos = 0
        while True:
            m = LITERAL.search(chunk, pos)
            if not m:
                break
            n = int(m.group(2))
            fields[m.group(1)[:7]] = chunk[m.end():m.end() + n]
            pos = m.end() + n
        bs = chunk.find(b"BODYSTRUCTURE (")
        desc = PART1.match(chunk[bs + 14:]) if bs >= 0 else None
        env = chunk[chunk.find(b"ENVELOPE ("):bs]
        strings = [s.decode("utf-8", "replace") for s in QUOTED.findall(env)]
        if b"BODY[1]" in fields:
            out.append((fields.get(b"BODY[HE", b""), fields[b"BODY[1]"],
                        desc.groups() if desc else None, strings))
    return out


def record(header_block, body, desc, strings):
    headers = message_from_bytes(header_block, policy=compat32)
    refs = headers.get("References")
    refs = refs.split() if refs else refs
    names = [str(make_header(decode_header(s))) for s in strings if "=?" in s]
    cte = desc[1].decode() if desc else headers.get("Content-Transfer-Encoding", "7bit")
    charset = desc[0].decode() if desc else None
    part = message_from_bytes(b"Content-Transfer-Encoding: " + cte.encode() + b"\r\n\r\n" + body)
    raw = part.get_payload(decode=True) or b""
    text = raw.decode(charset or "utf-8", "replace")
    text = OPEN.sub("", TAG.sub("", STYLE.sub("", text)))
    lines = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#-" or MIME_LINE.match(line) or line in lines:
            continue
        lines.append(line)
    return refs, names, "\n".join(lines) or None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("capture")
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    messages = extract(open(a.capture, "rb").read())
    times = []
    for _ in range(a.repeat):
        t = time.perf_counter()
        for m in messages:
            try:
                record(*m)
            except (LookupError, ValueError, UnicodeError, HeaderParseError):
                pass
        times.append(time.perf_counter() - t)
    best = statistics.median(times)
    print(f"python_email_records={len(messages)} python_email_seconds={best:.4f} "
          f"python_email_records_per_second={len(messages) / best:.0f}")


if __name__ == "__main__":
    main()
