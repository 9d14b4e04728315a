#!/usr/bin/python3
"""A raw-socket SMTP peer on 127.0.0.1 for the faults that a server library
will not produce on request: malformed replies, extra lines pipelined after
a reply, silence, and a server that dies between two messages.

It prints "PORT <n>" on standard output once it listens, then serves one
connection at a time. It stops when its standard input closes, or after
--lifetime seconds, whichever comes first.

  --dir DIR          stores each message whose final "." it answers with a
                     2xx reply as DIR/<n>.eml (the bytes as received)
  --rcpt-dir DIR     with --dir: the recipients accepted for message <n> as
                     DIR/<n>.rcpt, one address a line, written before the
                     message
  --log FILE         appends every command line the client sent (not the
                     message text), one a line; "TLS-HANDSHAKE" when the
                     client starts a TLS handshake, which ends the connection
  --greeting TEXT    the greeting instead of "220 127.0.0.1 ESMTP"
  --starttls         offers STARTTLS in the EHLO reply (the answer to
                     STARTTLS itself is "454" unless --reply sets one)
  --cert FILE, --key FILE
                     a STARTTLS answered 220 starts TLS with this certificate
                     (without them the client's handshake is only logged);
                     with --tls, every connection is TLS from the start
  --tls              TLS from the start (with --cert and --key)
  --tls-max VERSION  speaks TLS up to VERSION only (1.0, 1.1, 1.2, 1.3), the
                     old versions allowed as an old server allows them; a
                     handshake that fails is logged as "TLS-FAILED"
  --pipelining       offers PIPELINING in the EHLO reply (commands are read
                     from one buffer either way)
  --chunking         offers CHUNKING and takes BDAT (RFC 3030): a message
                     ends with BDAT ... LAST, answered like the final "."
  --scram USER:PASS  offers AUTH SCRAM-SHA-256 (RFC 5802, 7677) for that
                     account and checks the client's proof; logs "AUTH-OK"
                     or "AUTH-FAILED"
  --scram-forge      answers a correct proof with a wrong server signature,
                     as a server that does not know the password would
  --bearer USER:TOKEN
                     offers AUTH OAUTHBEARER (RFC 7628) for that account;
                     logs "AUTH-OK" or "AUTH-FAILED"
  --reply VERB=TEXT  answers TEXT to every VERB (EHLO, HELO, MAIL, RCPT, DATA,
                     NOOP, RSET, QUIT, STARTTLS, AUTH, or "." for the final
                     dot of a message and BDAT ... LAST); the lines of TEXT
                     go out in one write, each ended by CR LF; an empty TEXT
                     answers nothing; "<close>" closes the connection
                     instead; "{line}" in TEXT stands for the command line
                     answered, "{auth}" for the last AUTH line received
                     (repeatable)
  --rcpt ADDR=TEXT   answers TEXT to RCPT TO:<ADDR>, before --reply RCPT=
                     (repeatable)
  --stall-first S    stores the first message, then waits S seconds before
                     answering its final "."
  --stall-message N  with --stall-first: the Nth message instead (the ones
                     before it are answered at once)
  --strict-data      answers DATA with "554 5.5.1 Error: no valid
                     recipients" when no RCPT of the transaction was
                     accepted, as Postfix's smtpd does
  --exit-after N     ends the whole process right after answering the final
                     "." of the Nth message with 2xx, as if it were killed
  --flood-after-data once it has answered DATA, never reads again and, a
                     second later (when the client writes the body), sends
                     an endless multi-line reply
  --trickle S        sends every reply (the greeting too) one octet every S
                     seconds
  --tls-trickle S    for a client that starts TLS at once (smtps://): reads
                     its ClientHello, then sends the header of a 16 KiB TLS
                     record and one octet of it every S seconds

The log also has "CONNECT" for each connection taken and "BODY-CUT" when a
connection ends inside a message's data.
"""
import argparse
import base64
import hashlib
import hmac
import os
import socket
import sys
import threading
import time

DEFAULT_REPLIES = {
    "HELO": "250 127.0.0.1",
    "MAIL": "250 2.1.0 OK",
    "RCPT": "250 2.1.5 OK",
    "DATA": "354 End data with <CR><LF>.<CR><LF>",
    ".": "250 2.0.0 OK queued",
    "NOOP": "250 2.0.0 OK",
    "RSET": "250 2.0.0 OK",
    "QUIT": "221 2.0.0 Bye",
    "STARTTLS": "454 4.7.0 TLS not available",
}


class Log:
    def __init__(self, path):
        self.file = open(path, "ab") if path else None

    def write(self, line):
        if self.file:
            self.file.write(line + b"\n")
            self.file.flush()


class Session:
    def __init__(self, conn, args, replies, log, state):
        self.conn = conn
        self.args = args
        self.replies = replies
        self.log = log
        self.state = state
        self.buffer = b""
        self.accepted = []  # the recipients of this transaction

    def send(self, text, line=b""):
        """Sends text (lines separated by LF), "{line}" standing for the
        command line answered; False once the connection is to be
        closed."""
        if text == "<close>":
            return False
        if text:
            text = text.replace("{line}", line.decode("utf-8", "replace"))
            text = text.replace("{auth}", self.state.get("auth", ""))
            lines = text.split("\n")
            data = b"".join(
                line.encode("utf-8", "surrogateescape") + b"\r\n"
                for line in lines)
            if self.args.trickle:
                for i in range(len(data)):
                    time.sleep(self.args.trickle)
                    self.conn.sendall(data[i:i + 1])
            else:
                self.conn.sendall(data)
        return True

    def start_tls(self):
        """Runs the server's side of a TLS handshake on the connection;
        False when it fails."""
        import ssl
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.args.cert, self.args.key)
        if self.args.tls_max:
            # TLS 1.0 and 1.1 need SHA-1, which OpenSSL 3 allows only at
            # security level 0.
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = {
                "1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                "1.2": ssl.TLSVersion.TLSv1_2,
                "1.3": ssl.TLSVersion.TLSv1_3}[self.args.tls_max]
        try:
            self.conn = ctx.wrap_socket(self.conn, server_side=True)
        except (ssl.SSLError, OSError):
            self.log.write(b"TLS-FAILED")
            return False
        self.log.write(b"TLS-OK")
        return True

    def flood(self):
        """Sends one reply that never ends, reading nothing, until the
        client goes away."""
        chunk = b"250-flood " + b"x" * 100 + b"\r\n"
        chunk *= 512
        time.sleep(1)
        while True:
            self.conn.sendall(chunk)

    def tls_trickle(self):
        """Takes a ClientHello, then answers with a TLS record that never
        ends: one octet of it every --tls-trickle seconds."""
        self.conn.recv(65536)
        self.conn.sendall(b"\x16\x03\x03\x40\x00")
        while True:
            time.sleep(self.args.tls_trickle)
            self.conn.sendall(b"\x02")

    def read_line(self):
        while True:
            if self.buffer.startswith(b"\x16"):
                return None  # a TLS ClientHello, not a command
            if b"\n" in self.buffer:
                break
            chunk = self.conn.recv(65536)
            if not chunk:
                return b""
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r")

    def read_message(self):
        while b"\r\n.\r\n" not in b"\r\n" + self.buffer:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        data = b"\r\n" + self.buffer
        end = data.index(b"\r\n.\r\n")
        self.buffer = data[end + 5:]
        return data[2:end + 2]

    def ehlo_reply(self):
        if "EHLO" in self.replies:
            return self.replies["EHLO"]
        lines = ["250-127.0.0.1", "250-8BITMIME"]
        if self.args.starttls:
            lines.append("250-STARTTLS")
        if self.args.pipelining:
            lines.append("250-PIPELINING")
        if self.args.chunking:
            lines.append("250-CHUNKING")
        if self.args.scram:
            lines.append("250-AUTH SCRAM-SHA-256")
        if self.args.bearer:
            lines.append("250-AUTH OAUTHBEARER CRAM-MD5")
        lines.append("250 SMTPUTF8")
        return "\n".join(lines)

    def run(self):
        self.log.write(b"CONNECT")
        if self.args.tls_trickle:
            self.tls_trickle()
            return
        if self.args.tls and not self.start_tls():
            return
        if not self.send(self.args.greeting):
            return
        while True:
            line = self.read_line()
            if line is None:
                self.log.write(b"TLS-HANDSHAKE")
                return
            if line == b"":
                return
            self.log.write(line)
            verb = line.split(b" ", 1)[0].split(b":", 1)[0].decode(
                "ascii", "replace").upper()
            if verb == "AUTH":
                self.state["auth"] = line.decode("utf-8", "replace")
            if verb == "EHLO":
                reply = self.ehlo_reply()
            elif verb == "AUTH" and self.args.bearer:
                if not self.bearer(line):
                    return
                continue
            elif verb == "AUTH" and self.args.scram:
                if not self.scram(line):
                    return
                continue
            elif verb == "BDAT" and self.args.chunking:
                if not self.bdat(line):
                    return
                continue
            elif verb == "RCPT":
                address = line.partition(b"<")[2].partition(b">")[0].decode(
                    "utf-8", "surrogateescape")
                reply = self.args.rcpt_replies.get(
                    address.lower(), self.replies["RCPT"])
                if reply.startswith("2"):
                    self.accepted.append(address)
            elif verb == "DATA" and self.args.strict_data and \
                    not self.accepted:
                reply = "554 5.5.1 Error: no valid recipients"
            else:
                reply = self.replies.get(verb, "500 5.5.2 unknown command")
            if verb in ("MAIL", "RSET", "EHLO", "HELO"):
                self.accepted = []
            if not self.send(reply, line):
                return
            if verb == "QUIT":
                return
            if (verb == "STARTTLS" and reply.startswith("220") and
                    self.args.cert and not self.start_tls()):
                return
            if verb == "DATA" and self.args.flood_after_data:
                self.flood()
            if verb == "DATA" and reply.startswith("354"):
                if not self.end_of_message():
                    return

    def bearer(self, line):
        user, _, token = self.args.bearer.partition(":")
        words = line.split()
        want = ("n,a=%s,\x01host=127.0.0.1\x01port=%d\x01auth=Bearer %s"
                "\x01\x01" % (user, self.conn.getsockname()[1], token))
        ok = (len(words) == 3 and words[1].upper() == b"OAUTHBEARER" and
              base64.b64decode(words[2]) == want.encode())
        self.log.write(b"AUTH-OK" if ok else b"AUTH-FAILED")
        if ok:
            return self.send("235 2.7.0 Authentication successful")
        error = base64.b64encode(b'{"status":"invalid_token"}').decode()
        if not self.send("334 " + error):
            return False
        answer = self.read_line()
        if answer is None:
            return False
        self.log.write(b"BEARER-END " + answer)
        return self.send("535 5.7.8 Authentication credentials invalid")

    def scram(self, line):
        user, _, password = self.args.scram.partition(":")
        words = line.split()
        if len(words) < 3 or words[1].upper() != b"SCRAM-SHA-256":
            return self.send("504 5.5.4 mechanism not offered")
        first = base64.b64decode(words[2]).decode()
        bare = first.split(",", 2)[2]
        fields = dict(f.split("=", 1) for f in bare.split(","))
        nonce = fields["r"] + base64.b64encode(os.urandom(12)).decode()
        salt = os.urandom(16)
        server_first = "r=%s,s=%s,i=4096" % (nonce,
                                              base64.b64encode(salt).decode())
        if not self.send("334 " + base64.b64encode(server_first.encode())
                         .decode()):
            return False
        answer = self.read_line()
        if not answer:
            return False
        final = base64.b64decode(answer).decode()
        without_proof, _, proof = final.rpartition(",p=")
        salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 4096)
        client_key = hmac.new(salted, b"Client Key", "sha256").digest()
        stored = hashlib.sha256(client_key).digest()
        auth_message = ",".join([bare, server_first, without_proof]).encode()
        signature = hmac.new(stored, auth_message, "sha256").digest()
        expected = bytes(a ^ b for a, b in zip(client_key, signature))
        ok = (fields.get("n") == user and "r=" + nonce in final and
              hmac.compare_digest(base64.b64decode(proof), expected))
        self.log.write(b"AUTH-OK" if ok else b"AUTH-FAILED")
        if not ok:
            return self.send("535 5.7.8 Authentication credentials invalid")
        server_key = hmac.new(salted, b"Server Key", "sha256").digest()
        if self.args.scram_forge:
            server_key = os.urandom(32)
        verifier = hmac.new(server_key, auth_message, "sha256").digest()
        reply = "v=" + base64.b64encode(verifier).decode()
        if not self.send("334 " + base64.b64encode(reply.encode()).decode()):
            return False
        answer = self.read_line()  # b"" for the empty line that accepts
        if answer is None:
            return False
        self.log.write(b"SCRAM-END " + answer)
        if answer == b"*":
            return self.send("501 5.7.0 Authentication cancelled")
        return self.send("235 2.7.0 Authentication successful")

    def read_exactly(self, size):
        # The pieces are joined once: adding each to the buffer would copy
        # it again for every read, which a large BDAT chunk makes slow.
        parts, have = [self.buffer], len(self.buffer)
        while have < size:
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                self.buffer = b"".join(parts)
                return None
            parts.append(chunk)
            have += len(chunk)
        data = b"".join(parts)
        self.buffer = data[size:]
        return data[:size]

    def bdat(self, line):
        words = line.split()
        try:
            size = int(words[1])
        except (IndexError, ValueError):
            return self.send("501 5.5.4 BDAT needs a size")
        data = self.read_exactly(size)
        if data is None:
            self.log.write(b"BODY-CUT")
            return False
        self.chunks = getattr(self, "chunks", b"") + data
        if len(words) > 2 and words[2].upper() == b"LAST":
            message, self.chunks = self.chunks, b""
            stored = self.store(message)
            self.accepted = []
            return stored
        return self.send("250 2.0.0 %d octets received" % size)

    def end_of_message(self):
        message = self.read_message()
        if message is None:
            self.log.write(b"BODY-CUT")
            return False
        stored = self.store(message)
        self.accepted = []
        return stored

    def store(self, message):
        reply = self.replies["."]
        stored = reply.startswith("2")
        if stored:
            self.state["messages"] += 1
            if self.args.dir:
                path = os.path.join(self.args.dir,
                                    "%d.eml" % self.state["messages"])
                if self.args.rcpt_dir:
                    rcpt = os.path.join(self.args.rcpt_dir,
                                        "%d.rcpt" % self.state["messages"])
                    with open(rcpt, "w") as f:
                        f.write("".join(a + "\n" for a in self.accepted))
                with open(path + ".tmp", "wb") as f:
                    f.write(message)
                os.rename(path + ".tmp", path)
        if (stored and self.state["messages"] == self.args.stall_message and
                self.args.stall_first):
            time.sleep(self.args.stall_first)
        exiting = stored and self.state["messages"] == self.args.exit_after
        if exiting:
            # Refuse new connections before the client hears the reply, so
            # that a reconnect after it always finds nobody listening.
            self.state["listener"].close()
        if not self.send(reply):
            return False
        if exiting:
            os._exit(0)  # no goodbye: the kernel closes every socket
        return True


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--rcpt-dir")
    parser.add_argument("--log")
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--greeting", default="220 127.0.0.1 ESMTP")
    parser.add_argument("--starttls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--tls-max")
    parser.add_argument("--pipelining", action="store_true")
    parser.add_argument("--chunking", action="store_true")
    parser.add_argument("--scram")
    parser.add_argument("--scram-forge", action="store_true")
    parser.add_argument("--bearer")
    parser.add_argument("--reply", action="append", default=[])
    parser.add_argument("--exit-after", type=int, default=0)
    parser.add_argument("--rcpt", action="append", default=[])
    parser.add_argument("--strict-data", action="store_true")
    parser.add_argument("--stall-first", type=float, default=0.0)
    parser.add_argument("--stall-message", type=int, default=1)
    parser.add_argument("--flood-after-data", action="store_true")
    parser.add_argument("--trickle", type=float, default=0.0)
    parser.add_argument("--tls-trickle", type=float, default=0.0)
    args = parser.parse_args()
    args.rcpt_replies = {}
    for item in args.rcpt:
        address, sep, text = item.partition("=")
        if not sep:
            sys.exit("--rcpt needs ADDR=TEXT: %r" % item)
        args.rcpt_replies[address.lower()] = text
    return args


def main():
    args = parse_args()
    replies = dict(DEFAULT_REPLIES)
    for item in args.reply:
        verb, sep, text = item.partition("=")
        if not sep:
            sys.exit("--reply needs VERB=TEXT: %r" % item)
        replies[verb.upper()] = text
    if args.dir:
        os.makedirs(args.dir, exist_ok=True)
    if args.rcpt_dir:
        os.makedirs(args.rcpt_dir, exist_ok=True)
    log = Log(args.log)
    state = {"messages": 0}

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    state["listener"] = listener

    def watch_stdin():
        try:
            sys.stdin.read()
        except Exception:
            pass
        os._exit(0)
    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()

    while True:
        conn, _ = listener.accept()
        conn.settimeout(args.lifetime)
        try:
            Session(conn, args, replies, log, state).run()
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
