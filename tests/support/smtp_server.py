#!/usr/bin/python3
"""SMTP server with implicit TLS for the report-mail tests.

Listens on 127.0.0.1 on a free port, TLS from the first byte (like port 465),
and requires AUTH (PLAIN or LOGIN) with the one test user before MAIL. Every
accepted message is stored in --store as N.eml (the DATA bytes as received,
dot-stuffing removed) and N.json (envelope, login, and the subject, header
names and body as Python's email package decodes them). Session events
(AUTH results, QUIT) are appended to --store/events.log.

When it listens, it writes its port to --ready-file (atomically). It ends by
itself after --lifetime seconds, so that a crashed test leaves nothing behind.

Modes:
  accept               accept every mail
  refuse-recipient     answer RCPT TO with 550
  drop-after-data      read the whole message, then drop the connection unanswered
  refuse-quit          accept the mail, answer QUIT with 421
  drop-on-quit         accept the mail, drop the connection on QUIT unanswered
  silent-after-accept  accept the TCP connection, then say nothing (no TLS handshake)
  silent-after-tls     complete the TLS handshake, then send no greeting
  silent-after-mail    log in, then leave MAIL FROM unanswered
  silent-after-data    read the whole message, then leave it unanswered
  silent-after-quit    accept the mail, then leave QUIT unanswered
A silent server keeps the connection open until the client closes it.

The password is read from a file (--credentials: user on the first line,
password on the second), never from the command line, and is never logged.
"""

import argparse
import asyncio
import email
import email.policy
import json
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

MODES = ("accept", "refuse-recipient", "drop-after-data", "refuse-quit", "drop-on-quit",
         "silent-after-accept", "silent-after-tls", "silent-after-mail", "silent-after-data",
         "silent-after-quit")


async def wait_forever():
    await asyncio.Event().wait()  # cancelled when the connection is lost


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


class Handler:
    def __init__(self, store, mode):
        self.store = store
        self.mode = mode
        self.count = 0

    def event(self, text):
        with open(os.path.join(self.store, "events.log"), "a", encoding="utf-8") as f:
            f.write(text + "\n")

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.mode == "silent-after-mail":
            self.event("MAIL silent")
            await wait_forever()
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.mode == "refuse-recipient":
            return "550 5.1.1 Recipient address rejected"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.mode == "drop-after-data":
            self.event("DATA dropped")
            server.transport.abort()
            await wait_forever()
        if self.mode == "silent-after-data":
            self.event("DATA silent")
            await wait_forever()
        raw = envelope.original_content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_login": session.login_data.decode("utf-8") if session.login_data else None,
            "auth_mechanism": getattr(session, "auth_mechanism", None),
            "header_names": list(message.keys()),
            "subject": str(message["Subject"]),
            "body": message.get_content(),
        }
        self.count += 1
        base = os.path.join(self.store, str(self.count))
        write_atomically(base + ".eml", raw)
        write_atomically(base + ".json", json.dumps(record, ensure_ascii=False).encode("utf-8"))
        self.event("DATA stored " + str(self.count))
        return "250 2.0.0 Message accepted"

    async def handle_QUIT(self, server, session, envelope):
        self.event("QUIT")
        if self.mode == "refuse-quit":
            return "421 4.3.0 Service shutting down"
        if self.mode == "drop-on-quit":
            server.transport.abort()
            await wait_forever()
        if self.mode == "silent-after-quit":
            await wait_forever()
        return "221 Bye"


class Silent(asyncio.Protocol):
    """A connection that says nothing and ignores what it is sent."""

    def __init__(self, handler, what):
        self.handler = handler
        self.what = what

    def connection_made(self, transport):
        self.handler.event(self.what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--credentials", required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--mode", choices=MODES, default="accept")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    # aiosmtpd logs every command line at debug level, AUTH lines included.
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    # Implicit TLS: the connection is encrypted although aiosmtpd cannot tell.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")

    with open(args.credentials, "rb") as f:
        user, password = f.read().splitlines()[:2]

    handler = Handler(args.store, args.mode)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        handler.event(f"AUTH {mechanism} {'accepted' if ok else 'refused'}")
        if not ok:
            return AuthResult(success=False, handled=False)  # aiosmtpd answers 535
        session.auth_mechanism = mechanism
        return AuthResult(success=True, auth_data=auth_data)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        # TLS is the listening socket's (implicit TLS), which aiosmtpd does not
        # see, so it must not insist on STARTTLS before AUTH.
        return SMTP(handler, hostname="smtp.test", authenticator=authenticator,
                    auth_required=True, auth_require_tls=False, loop=loop)

    if args.mode == "silent-after-accept":
        factory, context = (lambda: Silent(handler, "TCP accepted")), None
    elif args.mode == "silent-after-tls":
        factory = lambda: Silent(handler, "TLS established")  # after the handshake

    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0, ssl=context))
    port = server.sockets[0].getsockname()[1]
    write_atomically(args.ready_file, str(port).encode("ascii"))
    loop.call_later(args.lifetime, loop.stop)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
