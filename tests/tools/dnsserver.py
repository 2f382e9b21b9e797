#!/usr/bin/env python3
"""A tiny loopback DNS server for tests (UDP, python3 stdlib only).

    dnsserver.py ZONE.json [--port N] [--log FILE]

ZONE.json maps lower-case domain names to what a query for them gets:
    [[10, "mx1.example.test"], [20, "mx.other.test"]]  MX records in this order
    []                                                   NOERROR without answers
    "nxdomain" | "servfail" | "refused"                  that response code
    "timeout"                                            no answer at all
    "garbage"                                            a reply that does not parse
Names not in the zone get NXDOMAIN. The zone file is read again for every query, so a
test can change it between queries. Each query's name is appended to FILE (one a line).
Prints "PORT <n>" on stdout once it listens on 127.0.0.1.
"""
import argparse
import json
import socket
import struct
import sys

RCODES = {"nxdomain": 3, "servfail": 2, "refused": 5}


def read_name(packet, offset):
    labels = []
    while True:
        length = packet[offset]
        offset += 1
        if length == 0:
            return ".".join(labels), offset
        labels.append(packet[offset:offset + length].decode("ascii", "replace"))
        offset += length


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\x00"


def answer(packet, zone):
    qid, flags = struct.unpack("!HH", packet[:4])
    name, end = read_name(packet, 12)
    qtype, _qclass = struct.unpack("!HH", packet[end:end + 4])
    question = packet[12:end + 4]
    entry = zone.get(name.lower(), "nxdomain")
    if entry == "timeout":
        return name, None
    if entry == "garbage":
        return name, struct.pack("!HHHHHH", qid, 0x8180, 1, 5, 0, 0) + question + b"\xc0"
    rcode = RCODES.get(entry, 0) if isinstance(entry, str) else 0
    records = entry if isinstance(entry, list) and qtype == 15 else []
    body = b""
    for preference, exchange in records:
        rdata = struct.pack("!H", preference) + encode_name(exchange)
        body += b"\xc0\x0c" + struct.pack("!HHIH", 15, 1, 60, len(rdata)) + rdata
    header = struct.pack("!HHHHHH", qid, 0x8400 | (flags & 0x0100) | 0x0080 | rcode, 1, len(records), 0, 0)
    return name, header + question + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zone")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            with open(args.zone) as f:
                zone = json.load(f)
            name, reply = answer(packet, zone)
        except Exception as error:  # a broken query or zone: say so, keep serving
            print("dnsserver: %s" % error, file=sys.stderr, flush=True)
            continue
        if args.log:
            with open(args.log, "a") as f:
                f.write(name + "\n")
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
