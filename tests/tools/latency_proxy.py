#!/usr/bin/python3
"""A TCP relay on 127.0.0.1 in front of a server on 127.0.0.1, for SMTP
round-trip counts in the tests and a simulated network in the benchmarks.

It prints "PORT <n>" once it listens and relays every connection to
127.0.0.1:--to, holding each chunk --delay-ms milliseconds in either
direction (order kept), so a round trip costs twice the delay. With
--status FILE it keeps key=value counts there:

  connections    connections relayed
  client_turns   times the client sent after it had last received (or at
                 first): the round trips the client waited for

It stops when its standard input closes, or after --lifetime seconds.
"""
import argparse
import asyncio
import os
import sys
import threading


class Counts:
    def __init__(self, path):
        self.path = path
        self.values = {"connections": 0, "client_turns": 0}
        self.write()

    def add(self, key):
        self.values[key] += 1
        self.write()

    def write(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            for k, v in sorted(self.values.items()):
                f.write("%s=%d\n" % (k, v))
        os.rename(tmp, self.path)


async def pump(reader, writer, delay, on_chunk):
    loop = asyncio.get_running_loop()
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            on_chunk()
            if delay > 0:
                loop.call_later(delay, writer.write, chunk)
            else:
                writer.write(chunk)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    if delay > 0:
        await asyncio.sleep(delay)
    try:
        writer.close()
    except OSError:
        pass


async def relay(client_reader, client_writer, args, counts):
    counts.add("connections")
    try:
        server_reader, server_writer = await asyncio.open_connection(
            "127.0.0.1", args.to)
    except OSError:
        client_writer.close()
        return
    state = {"last": "server"}

    def from_client():
        if state["last"] != "client":
            counts.add("client_turns")
        state["last"] = "client"

    def from_server():
        state["last"] = "server"

    delay = args.delay_ms / 1000.0
    await asyncio.gather(
        pump(client_reader, server_writer, delay, from_client),
        pump(server_reader, client_writer, delay, from_server))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--status")
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()
    counts = Counts(args.status)
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, args, counts), "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    def watch_stdin():
        try:
            sys.stdin.read()
        except Exception:
            pass
        os._exit(0)
    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
