#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A local SMTP server for the send-log tests.

Listens on 127.0.0.1 only. Every accepted message is stored in OUTDIR as N.eml (the bytes as received,
dot-unstuffed), N.env (sender and recipients, one a line) and, when the message carries a uuencoded file,
N.att (that file decoded with binascii.a2b_uu). N.eml is written last. With --user/--password the server
requires AUTH and refuses any other login. With --tls-cert/--tls-key it offers STARTTLS, requires it, and
takes a login only after it. Prints READY when it accepts connections; ends on SIGTERM.
"""
import argparse
import binascii
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def decode_uu(raw):
    lines = raw.replace(b"\r\n", b"\n").split(b"\n")
    for i, line in enumerate(lines):
        if line.startswith(b"begin 644 "):
            out = b""
            for body in lines[i + 1:]:
                if body == b"end":
                    return out
                out += binascii.a2b_uu(body)
            return None
    return None


class Store:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        raw = envelope.original_content
        with open(base + ".env", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        data = decode_uu(raw)
        if data is not None:
            with open(base + ".att", "wb") as f:
                f.write(data)
        with open(base + ".eml.part", "wb") as f:
            f.write(raw)
        os.rename(base + ".eml.part", base + ".eml")
        return "250 OK stored"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--outdir", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    kwargs = {}
    if args.user is not None:
        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == args.user.encode()
                  and auth_data.password == (args.password or "").encode())
            return AuthResult(success=ok, handled=False)
        kwargs = dict(authenticator=authenticator, auth_required=True, auth_require_tls=args.tls_cert is not None)
    if args.tls_cert is not None:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        kwargs.update(tls_context=context, require_starttls=True)

    controller = Controller(Store(args.outdir), hostname="127.0.0.1", port=args.port, **kwargs)
    controller.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    print("READY", flush=True)
    while not done.wait(0.2):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
