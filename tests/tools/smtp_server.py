#!/usr/bin/python3
"""A test SMTP server on 127.0.0.1, built on aiosmtpd.

Started by the tests, it prints "PORT <n>" on standard output once it listens
and stores every message it accepts as DIR/<n>.eml (the bytes as received,
envelope.original_content) with DIR/<n>.json beside it holding the envelope
sender and recipients. It stops on SIGTERM, when its standard input closes,
or after --lifetime seconds, whichever comes first.

Without further options it is a plain server that accepts everything. The
other options turn it into the servers a client meets in trouble:

  --status FILE        keeps key=value counts in FILE (connections,
                       disconnects, messages, auth_ok, auth_failed)
  --starttls / --tls   STARTTLS required, or implicit TLS, with --cert/--key
  --auth-user/--auth-password
                       AUTH PLAIN and LOGIN against one test account, required
                       before MAIL; --auth-mechanisms limits what is offered
  --oauth-token        offers XOAUTH2 and accepts this bearer token for
                       --auth-user
  --refuse ADDR        answers 550 to RCPT TO ADDR (repeatable)
  --defer ADDR         answers 452 to RCPT TO ADDR (repeatable)
  --max-rcpt N         answers 452 to every RCPT after the first N of a
                       transaction
  --data-reply TEXT    answers TEXT (e.g. "554 5.6.0 no") at the end of DATA
                       instead of accepting
  --queued-as          accepts a message with "250 2.0.0 Ok: queued as Q<n>",
                       n its number, instead of "250 OK"
  --drop-in-data       closes the connection after the first line of DATA
  --drop-at ADDR       closes the connection, without a reply, when RCPT TO
                       ADDR comes (repeatable)
  --greeting-421       answers 421 at connect and closes
  --stall-greeting S   waits S seconds before the greeting
  --stall-after-data S stores the message, then waits S seconds before
                       answering the final "."
  --idle-timeout S     closes a connection idle for S seconds
  --size-limit N       announces SIZE N (RFC 1870) and refuses larger messages
"""
import argparse
import asyncio
import base64
import json
import os
import signal
import socket
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Status:
    """Counts of what happened, rewritten whole into a file on each change."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.counts = {"connections": 0, "disconnects": 0, "messages": 0,
                       "auth_ok": 0, "auth_failed": 0}
        self.armed = False

    def add(self, key):
        with self.lock:
            self.counts[key] += 1
            self._write()

    def arm(self):
        with self.lock:
            self.armed = True
            self._write()

    def _write(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            for k, v in sorted(self.counts.items()):
                f.write("%s=%d\n" % (k, v))
        os.rename(tmp, self.path)


class StoreHandler:
    def __init__(self, folder, args, status):
        self.folder = folder
        self.args = args
        self.status = status
        self.count = 0
        self.lock = threading.Lock()
        if args.oauth_token is not None:
            self.auth_XOAUTH2 = self._auth_xoauth2

    def _store(self, envelope):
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
        self.status.add("messages")
        return n

    async def handle_RCPT(self, server, session, envelope, address,
                          rcpt_options):
        if address in self.args.refuse:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if address in self.args.defer:
            return "452 4.2.2 <%s>: Mailbox full, try again later" % address
        if (self.args.max_rcpt is not None and
                len(envelope.rcpt_tos) >= self.args.max_rcpt):
            return "452 4.5.3 Too many recipients"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.data_reply:
            return self.args.data_reply
        n = self._store(envelope)
        if self.args.stall_after_data:
            await asyncio.sleep(self.args.stall_after_data)
        if self.args.queued_as:
            return "250 2.0.0 Ok: queued as Q%d" % n
        return "250 OK"

    async def _auth_xoauth2(self, server, args):
        # XOAUTH2: base64 of "user=U\x01auth=Bearer T\x01\x01", as an initial
        # response or after an empty challenge.
        if len(args) > 1:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except ValueError:
                blob = b""
        else:
            blob = await server.challenge_auth("")
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=False)
        want = ("user=%s\x01auth=Bearer %s\x01\x01" %
                (self.args.auth_user, self.args.oauth_token)).encode()
        if blob == want:
            self.status.add("auth_ok")
            return AuthResult(success=True)
        self.status.add("auth_failed")
        return AuthResult(success=False, handled=False)


class TestSMTP(SMTP):
    """aiosmtpd's server with the connection-level misbehaviours added."""

    def __init__(self, handler, args, status, **kwargs):
        super().__init__(handler, **kwargs)
        self.args = args
        self.status = status
        self.counted = False

    async def _handle_client(self):
        if self.status.armed and not self.counted:
            self.counted = True
            self.status.add("connections")
        if self.args.greeting_421:
            await self.push("421 4.3.2 Service not available, closing")
            self.transport.close()
            return
        if self.args.stall_greeting and self.status.armed:
            await asyncio.sleep(self.args.stall_greeting)
        await super()._handle_client()

    def connection_lost(self, error):
        if self.counted:
            self.counted = False
            self.status.add("disconnects")
        super().connection_lost(error)

    async def smtp_RCPT(self, arg):
        address = (arg or "").partition("<")[2].partition(">")[0]
        if address in self.args.drop_at:
            self.transport.close()
            return
        return await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        if not self.args.drop_in_data or not self.envelope.rcpt_tos:
            return await super().smtp_DATA(arg)
        await self.push("354 End data with <CR><LF>.<CR><LF>")
        await self._reader.readline()
        self.transport.close()


class TestController(Controller):
    def __init__(self, handler, args, status, **kwargs):
        self.args = args
        self.status = status
        super().__init__(handler, **kwargs)

    def factory(self):
        return TestSMTP(self.handler, self.args, self.status,
                        **self.SMTP_kwargs)


def make_authenticator(args, status):
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and
              auth_data.login == args.auth_user.encode() and
              auth_data.password == args.auth_password.encode())
        status.add("auth_ok" if ok else "auth_failed")
        if ok:
            return AuthResult(success=True)
        # handled=False lets aiosmtpd answer 535; True would leave the
        # client waiting for a reply that never comes.
        return AuthResult(success=False, handled=False)
    return authenticator


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--status")
    parser.add_argument("--starttls", action="store_true")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth-user")
    parser.add_argument("--auth-password")
    parser.add_argument("--auth-mechanisms")
    parser.add_argument("--oauth-token")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--defer", action="append", default=[])
    parser.add_argument("--max-rcpt", type=int)
    parser.add_argument("--data-reply")
    parser.add_argument("--queued-as", action="store_true")
    parser.add_argument("--drop-in-data", action="store_true")
    parser.add_argument("--drop-at", action="append", default=[])
    parser.add_argument("--greeting-421", action="store_true")
    parser.add_argument("--stall-greeting", type=float, default=0.0)
    parser.add_argument("--stall-after-data", type=float, default=0.0)
    parser.add_argument("--idle-timeout", type=float, default=300.0)
    parser.add_argument("--size-limit", type=int, default=0)
    return parser.parse_args()


def smtp_options(args, status):
    options = {"hostname": "127.0.0.1", "data_size_limit": args.size_limit,
               "decode_data": False, "timeout": args.idle_timeout}
    context = None
    if args.starttls or args.tls:
        import ssl
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    if args.starttls:
        options["tls_context"] = context
        options["require_starttls"] = True
    elif args.tls:
        options["ssl_context"] = context
    if args.auth_user is not None:
        options["authenticator"] = make_authenticator(args, status)
        options["auth_required"] = True
        options["auth_require_tls"] = bool(args.starttls or args.tls)
        if args.auth_mechanisms:
            keep = set(args.auth_mechanisms.upper().split(","))
            options["auth_exclude_mechanism"] = [
                m for m in ("PLAIN", "LOGIN", "XOAUTH2") if m not in keep]
    return options


def main():
    args = parse_args()
    os.makedirs(args.dir, exist_ok=True)
    status = Status(args.status)
    handler = StoreHandler(args.dir, args, status)
    port = args.port
    if port == 0:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
    controller = TestController(handler, args, status, port=port,
                                **smtp_options(args, status))
    controller.start()
    # The controller's own start-up probe is not a client: count from here.
    status.arm()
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
