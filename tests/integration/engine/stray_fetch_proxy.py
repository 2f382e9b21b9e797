#!/usr/bin/env python3
"""Loopback IMAP proxy that plays a server reporting another session's flag change in the
middle of every UID FETCH: right before the tagged reply to each UID FETCH it slips in

    * 1 FETCH (UID <stray> FLAGS (\\Seen))

for a UID the client did not ask for (RFC 3501 6.4.8 lets a server do this).

usage: stray_fetch_proxy.py --target 127.0.0.1:PORT --stray-uid N [--listen 127.0.0.1:0]
                            [--lifetime S]

Both byte streams are followed line by line with their literals, so that nothing is
inserted inside a literal. Prints 'LISTEN host port' when ready, then one JSON line per
inserted response ("inject"). Stops on SIGTERM/SIGINT or after --lifetime seconds.
"""
import argparse
import asyncio
import json
import re
import signal
import time

LITERAL = re.compile(rb"\{(\d+)\+?\}\r\n$")
UID_FETCH = re.compile(rb"^(\S+) UID FETCH ", re.IGNORECASE)


def hostport(text):
    host, port = text.rsplit(":", 1)
    if not (host.startswith("127.") or host == "localhost"):
        raise argparse.ArgumentTypeError("loopback addresses only")
    return host, int(port)


def log(**fields):
    print(json.dumps({"t": round(time.time(), 3), **fields}), flush=True)


class LineStream:
    """Splits one direction into (line, is_start_of_message) pieces and literal bytes."""

    def __init__(self):
        self.buffer = bytearray()
        self.literal_left = 0
        self.at_start = True

    def feed(self, data):
        self.buffer += data
        out = []
        while self.buffer:
            if self.literal_left:
                take = min(self.literal_left, len(self.buffer))
                out.append(("literal", bytes(self.buffer[:take]), False))
                del self.buffer[:take]
                self.literal_left -= take
                continue
            end = self.buffer.find(b"\r\n")
            if end < 0:
                break
            line = bytes(self.buffer[: end + 2])
            del self.buffer[: end + 2]
            start = self.at_start
            match = LITERAL.search(line)
            if match:
                self.literal_left = int(match.group(1))
                self.at_start = False
            else:
                self.at_start = True
            out.append(("line", line, start))
        return out


class Proxy:
    def __init__(self, args):
        self.args = args

    async def handle(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.args.target)
        except OSError:
            client_writer.close()
            return
        pending = set()
        stray = b"* 1 FETCH (UID %d FLAGS (\\Seen))\r\n" % self.args.stray_uid

        async def client_to_server():
            stream = LineStream()
            while data := await client_reader.read(65536):
                for kind, piece, start in stream.feed(data):
                    if kind == "line" and start:
                        match = UID_FETCH.match(piece)
                        if match:
                            pending.add(match.group(1))
                server_writer.write(data)
                await server_writer.drain()

        async def server_to_client():
            stream = LineStream()
            while data := await server_reader.read(65536):
                out = bytearray()
                for kind, piece, start in stream.feed(data):
                    if kind == "line" and start:
                        tag = piece.split(b" ", 1)[0]
                        if tag in pending:
                            pending.discard(tag)
                            out += stray
                            log(event="inject", tag=tag.decode(errors="replace"))
                    out += piece
                # Bytes of an unfinished line wait in the stream's buffer until it ends.
                client_writer.write(bytes(out))
                await client_writer.drain()

        tasks = [asyncio.create_task(client_to_server()), asyncio.create_task(server_to_client())]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        except (ConnectionError, OSError):
            pass
        for task in tasks:
            task.cancel()
        for writer in (client_writer, server_writer):
            try:
                writer.close()
            except Exception:
                pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=hostport, default=("127.0.0.1", 0))
    parser.add_argument("--target", type=hostport, required=True)
    parser.add_argument("--stray-uid", type=int, required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    server = await asyncio.start_server(Proxy(args).handle, *args.listen)
    host, port = server.sockets[0].getsockname()[:2]
    print(f"LISTEN {host} {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), args.lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
