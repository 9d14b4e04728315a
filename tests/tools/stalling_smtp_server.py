#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 that stalls on purpose in the middle of a
message, so a test can do something to the client at a known point.

It prints "PORT <n>" once it listens. During the first message it stops
reading once --stall-after bytes of the message text have arrived (0: after
the final "." has arrived, before its reply), prints "STALLED" and waits for
a line "GO" on standard input; then it goes on. It prints "STORED <bytes>"
for a message whose final "." it accepted (written to --dir as <n>.eml, the
bytes as received), "CUT <bytes>" when the connection ended inside a
message, and "CLOSED" when a connection ended. It stops when its standard
input closes or after --lifetime seconds.
"""
import argparse
import os
import socket
import sys
import threading

go = threading.Event()


def watch_stdin():
    for line in sys.stdin:
        if line.strip() == "GO":
            go.set()
    os._exit(0)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Session:
    def __init__(self, conn, args, state):
        self.conn = conn
        self.args = args
        self.state = state
        self.buffer = b""

    def send(self, line):
        self.conn.sendall(line.encode() + b"\r\n")

    def recv(self):
        chunk = self.conn.recv(65536)
        if not chunk:
            raise EOFError
        self.buffer += chunk

    def read_line(self):
        while b"\n" not in self.buffer:
            self.recv()
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r")

    def stall(self):
        self.state["stalled"] = True
        say("STALLED")
        go.wait(self.args.lifetime)

    def read_message(self):
        stall_at = self.args.stall_after
        if self.state["stalled"]:
            stall_at = -1
        while b"\r\n.\r\n" not in b"\r\n" + self.buffer:
            if 0 < stall_at <= len(self.buffer):
                self.stall()
                stall_at = -1
            try:
                self.recv()
            except EOFError:
                say("CUT %d" % len(self.buffer))
                raise
        if stall_at == 0:
            self.stall()
        data = b"\r\n" + self.buffer
        end = data.index(b"\r\n.\r\n")
        self.buffer = data[end + 5:]
        return data[2:end + 2]

    def run(self):
        self.send("220 127.0.0.1 ESMTP")
        while True:
            line = self.read_line()
            verb = line.split(b" ", 1)[0].split(b":", 1)[0].upper()
            if verb == b"EHLO":
                self.send("250-127.0.0.1")
                self.send("250-8BITMIME")
                self.send("250 SIZE 1000000000")
            elif verb in (b"HELO", b"MAIL", b"RCPT", b"RSET", b"NOOP"):
                self.send("250 OK")
            elif verb == b"DATA":
                self.send("354 go ahead")
                message = self.read_message()
                self.state["messages"] += 1
                path = os.path.join(self.args.dir,
                                    "%d.eml" % self.state["messages"])
                with open(path + ".tmp", "wb") as f:
                    f.write(message)
                os.rename(path + ".tmp", path)
                say("STORED %d" % len(message))
                self.send("250 2.0.0 OK queued")
            elif verb == b"QUIT":
                self.send("221 Bye")
                return
            else:
                self.send("500 unknown command")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--stall-after", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    state = {"messages": 0, "stalled": False}

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    say("PORT %d" % listener.getsockname()[1])
    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()

    while True:
        conn, _ = listener.accept()
        conn.settimeout(args.lifetime)
        try:
            Session(conn, args, state).run()
        except (OSError, EOFError):
            pass
        finally:
            conn.close()
            say("CLOSED")


if __name__ == "__main__":
    main()
