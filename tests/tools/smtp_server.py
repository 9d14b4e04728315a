#!/usr/bin/python3
"""A test SMTP server on 127.0.0.1, built on aiosmtpd.

Started by the tests, it prints "PORT <n>" on standard output once it listens
and stores every message it accepts as DIR/<n>.eml (the bytes as received,
envelope.original_content) with DIR/<n>.json beside it holding the envelope
sender and recipients. It stops on SIGTERM, when its standard input closes,
or after --lifetime seconds, whichever comes first.
"""
import argparse
import asyncio
import json
import os
import signal
import sys
import threading
import time

from aiosmtpd.controller import Controller


class StoreHandler:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, "%d" % n)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or b"")
        with open(base + ".json.tmp", "w") as f:
            json.dump({"mail_from": envelope.mail_from,
                       "rcpt_tos": envelope.rcpt_tos}, f)
        os.rename(base + ".json.tmp", base + ".json")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    handler = StoreHandler(args.dir)
    port = args.port
    if port == 0:
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
    controller = Controller(handler, hostname="127.0.0.1", port=port,
                            data_size_limit=0, decode_data=False)
    controller.start()
    print("PORT %d" % port, flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())

    def watch_stdin():
        try:
            sys.stdin.read()
        except Exception:
            pass
        done.set()
    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait(args.lifetime)
    controller.stop()


if __name__ == "__main__":
    main()
