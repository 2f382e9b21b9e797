#!/usr/bin/env python3
"""Loopback TCP proxy for IMAP connection tests, steered by signals so that a test can
break exactly its own connections at the moment it chooses.

usage: control_proxy.py --target 127.0.0.1:PORT [--listen 127.0.0.1:0] [--no-unselect]
                        [--lifetime S]

  SIGUSR1  every open connection gets "* BYE Disconnected for inactivity." and is closed,
           as a server does with an idle client
  SIGHUP   every open connection is closed without a word (EOF)
  SIGUSR2  every open connection stalls: nothing more is forwarded either way, the
           sockets stay open (the client's read time-out must fire)
  --no-unselect  plays a server without UNSELECT: the command reaches the real server
           misspelt, so it answers BAD

Prints 'LISTEN host port' when ready, then one JSON line per event.
Stops on SIGTERM/SIGINT, or by itself after --lifetime seconds (default 600).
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


class Connection:
    def __init__(self, n, client_writer, server_writer):
        self.n = n
        self.client_writer = client_writer
        self.server_writer = server_writer
        self.stalled = False

    def close(self):
        for w in (self.client_writer, self.server_writer):
            try:
                w.close()
            except Exception:
                pass


class Proxy:
    def __init__(self, args):
        self.args = args
        self.open = {}
        self.count = 0

    def rewrite(self, data):
        lines = data.split(b"\r\n")
        for i, line in enumerate(lines):
            parts = line.split(b" ", 1)
            if len(parts) == 2 and parts[1].upper() == b"UNSELECT":
                lines[i] = parts[0] + b" XUNSELECT"
                log(event="rewrite", command="UNSELECT")
        return b"\r\n".join(lines)

    async def pump(self, conn, reader, writer, from_client):
        try:
            while True:
                data = await reader.read(65536)
                if not data or conn.stalled:
                    if conn.stalled:
                        await asyncio.Event().wait()  # hold the sockets open
                    break
                if from_client and self.args.no_unselect:
                    data = self.rewrite(data)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            if not conn.stalled:
                writer.close()

    async def handle(self, client_reader, client_writer):
        self.count += 1
        n = self.count
        log(conn=n, event="accept")
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.args.target)
        except OSError as e:
            log(conn=n, event="upstream-error", error=str(e))
            client_writer.close()
            return
        conn = Connection(n, client_writer, server_writer)
        self.open[n] = conn
        await asyncio.gather(self.pump(conn, client_reader, server_writer, True),
                             self.pump(conn, server_reader, client_writer, False))
        self.open.pop(n, None)
        log(conn=n, event="closed")

    def bye_all(self):
        for conn in list(self.open.values()):
            conn.client_writer.write(b"* BYE Disconnected for inactivity.\r\n")
            conn.close()
            log(conn=conn.n, event="bye")

    def drop_all(self):
        for conn in list(self.open.values()):
            conn.close()
            log(conn=conn.n, event="drop")

    def stall_all(self):
        for conn in list(self.open.values()):
            conn.stalled = True
            log(conn=conn.n, event="stall")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=hostport, default=("127.0.0.1", 0))
    ap.add_argument("--target", type=hostport, required=True)
    ap.add_argument("--no-unselect", action="store_true")
    ap.add_argument("--lifetime", type=float, default=600)
    args = ap.parse_args()
    proxy = Proxy(args)
    server = await asyncio.start_server(proxy.handle, *args.listen)
    host, port = server.sockets[0].getsockname()[:2]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, proxy.bye_all)
    loop.add_signal_handler(signal.SIGHUP, proxy.drop_all)
    loop.add_signal_handler(signal.SIGUSR2, proxy.stall_all)
    print(f"LISTEN {host} {port}", flush=True)
    try:
        await asyncio.wait_for(stop.wait(), args.lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
