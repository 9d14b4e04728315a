#!/usr/bin/python3
"""The yardstick of the SMTP latency benchmark: a minimal RFC 2920 client.

It sends MAIL, every RCPT and DATA of a transaction in one write, and the
next transaction's envelope with the end of the previous body, so that a
transaction costs one round trip. With --all it sends one message to every
recipient in transactions of --max recipients; with --each one message per
recipient (it knows them all in advance, which is what lets it overlap).
With --bdat (a server with CHUNKING) every transaction, body included as
BDAT ... LAST, and QUIT go out in one write and the replies are read after:
two round trips for any number of messages.

    pipelining_client.py --port P --from F --message FILE (--all|--each) RCPT...
"""
import argparse
import socket


class Replies:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read(self, count):
        codes = []
        while len(codes) < count:
            while b"\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise SystemExit("connection closed")
                self.buffer += chunk
            line, _, self.buffer = self.buffer.partition(b"\n")
            if line[3:4] != b"-":
                codes.append(int(line[:3]))
        return codes


def stuffed(message):
    lines = message.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    out = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n"
                   for l in lines)
    return out + b".\r\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--from", dest="sender", required=True)
    parser.add_argument("--message", required=True)
    parser.add_argument("--max", type=int, default=100)
    parser.add_argument("--no-overlap", action="store_true",
                        help="send each envelope only after the previous "
                        "message's final reply: two round trips a message")
    parser.add_argument("--bdat", action="store_true")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--all", action="store_true")
    mode.add_argument("--each", action="store_true")
    parser.add_argument("recipients", nargs="+")
    args = parser.parse_args()
    with open(args.message, "rb") as f:
        raw = f.read()
    data = stuffed(raw)
    if args.each:
        batches = [[r] for r in args.recipients]
    else:
        batches = [args.recipients[i:i + args.max]
                   for i in range(0, len(args.recipients), args.max)]

    def envelope(batch):
        return (b"MAIL FROM:<%s>\r\n" % args.sender.encode() +
                b"".join(b"RCPT TO:<%s>\r\n" % r.encode() for r in batch) +
                b"DATA\r\n")

    sock = socket.create_connection(("127.0.0.1", args.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    replies = Replies(sock)
    replies.read(1)
    sock.sendall(b"EHLO bench\r\n")
    replies.read(1)
    if args.bdat:
        bdat = b"BDAT %d LAST\r\n" % len(raw) + raw
        out = b"".join(envelope(b)[:-len(b"DATA\r\n")] + bdat
                       for b in batches)
        sock.sendall(out + b"QUIT\r\n")
        for batch in batches:
            codes = replies.read(len(batch) + 2)
            if codes[-1] // 100 != 2:
                raise SystemExit("message refused: %r" % codes[-1])
        replies.read(1)
        sock.close()
        return
    sock.sendall(envelope(batches[0]))
    for i, batch in enumerate(batches):
        codes = replies.read(len(batch) + 2)
        if codes[-1] != 354:
            raise SystemExit("DATA refused: %r" % codes)
        tail = envelope(batches[i + 1]) if i + 1 < len(batches) else b""
        sock.sendall(data if args.no_overlap else data + tail)
        if replies.read(1)[0] // 100 != 2:
            raise SystemExit("message refused")
        if args.no_overlap and tail:
            sock.sendall(tail)
    sock.sendall(b"QUIT\r\n")
    replies.read(1)
    sock.close()


if __name__ == "__main__":
    main()
