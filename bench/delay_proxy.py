#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 that delays every byte by half a round trip in
each direction, so a loopback server looks like one RTT milliseconds away.

  delay_proxy.py UPSTREAM_PORT RTT_MS

Prints "PORT <n>" once it listens; stops when its standard input closes.
"""
import asyncio
import socket
import sys
import threading


async def pump(reader, writer, delay):
    queue = asyncio.Queue()
    loop = asyncio.get_running_loop()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(send())
    while True:
        data = await reader.read(65536)
        queue.put_nowait((loop.time() + delay, data or None))
        if not data:
            break
    await sender


async def main():
    upstream = int(sys.argv[1])
    delay = float(sys.argv[2]) / 2000.0

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(
                "127.0.0.1", upstream)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(pump(client_reader, server_writer, delay),
                                 pump(server_reader, client_writer, delay))
        except (OSError, ConnectionError):
            pass
        finally:
            client_writer.close()
            server_writer.close()

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    server = await asyncio.start_server(handle, sock=sock)
    print("PORT %d" % sock.getsockname()[1], flush=True)
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    threading.Thread(target=lambda: (sys.stdin.read(),
                                     loop.call_soon_threadsafe(done.set)),
                     daemon=True).start()
    async with server:
        await done.wait()


if __name__ == "__main__":
    asyncio.run(main())
