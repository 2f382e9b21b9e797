#!/usr/bin/env python3
"""Loopback TCP proxy that plays a server without UNSELECT: every UNSELECT command the
client sends reaches the real server misspelt, so the server answers BAD.

usage: no_unselect_proxy.py --target 127.0.0.1:PORT [--listen 127.0.0.1:0] [--lifetime S]
Prints 'LISTEN host port' when ready and one JSON line per connection and rewrite.
"""
import argparse
import asyncio
import json
import signal
import time


def hostport(text):
    host, port = text.rsplit(":", 1)
    if not (host.startswith("127.") or host == "localhost"):
        raise argparse.ArgumentTypeError("loopback addresses only")
    return host, int(port)


def log(**fields):
    print(json.dumps({"t": round(time.time(), 3), **fields}), flush=True)


async def pump(reader, writer, rewrite):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if rewrite:
                # Commands are whole lines; a tag, a space, then the command name.
                lines = data.split(b"\r\n")
                for i, line in enumerate(lines):
                    parts = line.split(b" ", 1)
                    if len(parts) == 2 and parts[1].upper() == b"UNSELECT":
                        lines[i] = parts[0] + b" XUNSELECT"
                        log(event="rewrite", command="UNSELECT")
                data = b"\r\n".join(lines)
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=hostport, default=("127.0.0.1", 0))
    ap.add_argument("--target", type=hostport, required=True)
    ap.add_argument("--lifetime", type=float, default=600)
    a = ap.parse_args()

    async def handle(client_reader, client_writer):
        log(event="accept")
        try:
            server_reader, server_writer = await asyncio.open_connection(*a.target)
        except OSError as e:
            log(event="upstream-error", error=str(e))
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, True),
                             pump(server_reader, client_writer, False))

    server = await asyncio.start_server(handle, *a.listen)
    host, port = server.sockets[0].getsockname()[:2]
    print(f"LISTEN {host} {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), a.lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
