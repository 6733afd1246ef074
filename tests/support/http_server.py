#!/usr/bin/python3
"""HTTP(S) server for the update client's download tests, well-behaved or hostile.

Listens on 127.0.0.1 on a free port (plain HTTP, or HTTPS with --cert and
--key) and writes the port to --ready-file (atomically) once it listens.
With --serve-dir it also serves the files below that directory, read anew
for each request, so that a test may change them while the server runs, below
/files/ or below the path that --serve-prefix names. Every request is
appended to --request-log as "GET <path as received>". It ends by itself after
--lifetime seconds, so that a crashed test leaves nothing behind; every
response loop is bounded by that deadline too.

Every response closes its connection, unless --keep-alive is given: then a
response whose length is known leaves the connection open for the client's
next request (HTTP/1.1 persistent connections), and an idle connection is
closed after 10 seconds. Every accepted connection is appended to
--connection-log (when given) as "CONNECTION", so that a test can count
them.

Requests for served files (below /files/ or --serve-prefix) may be made to
fail or to be slow: --fail-first N answers the first N of them with 503,
--delay-ms N holds each of them N milliseconds before answering. With
--log-ends each of them also appends "END <path>" to the request log once its
response is ready, just before the response goes out: a client that waits for
each answer before it asks again thus shows as strictly alternating GET and
END lines, and requests under way at the same time as two GET lines in a row.
With --cut-once TEXT the first request for a served file whose path holds
TEXT gets its headers and half its body, and then its connection is closed.
With --hold TEXT --hold-until PATH each request for a served file whose path
holds TEXT is answered only once PATH exists (or the lifetime is over).

Paths (GET only):
  /body/N          200, N bytes (byte i is i % 251), with Content-Length
  /chunked/N       200, the same N bytes in chunked encoding, no Content-Length
  /status/N        status N with a short body; a 3xx also names /body/10 in Location
  /endless         200 without Content-Length, bytes until the client goes away
  /announce/N      200 with Content-Length N, then no body at all
  /headers         200, then header lines until the client goes away
  /drip/N          200 with Content-Length N, one byte a second
  /silent          reads the request and never answers
  /echo/...        200, the request path as received
  /error-body/N    404 with a body of N bytes
  /files/PATH      200 with the regular file PATH (percent-decoded) below
                   --serve-dir, with Content-Length; 404 for anything else,
                   including directories and paths that lead out of it.
                   With --serve-prefix PREFIX (say /morvane/linux/) the
                   same at PREFIX followed by PATH, and not at /files/
"""

import argparse
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024


def pattern(n):
    return bytes(i % 251 for i in range(n))


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestServer"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        if self.server.keep_alive:
            self.connection.settimeout(10)
        if self.server.connection_log:
            with self.server.log_lock:
                with open(self.server.connection_log, "a", encoding="utf-8") as f:
                    f.write("CONNECTION\n")

    def remaining(self):
        return self.server.deadline - time.monotonic()

    def start(self, status, length=None, extra=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        keep = self.server.keep_alive and length is not None
        if not keep:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = not keep

    def do_GET(self):
        self.log_line("GET " + self.path)
        parts = self.path.split("/")
        route = parts[1] if len(parts) > 1 else ""
        if self.path.startswith(self.server.serve_prefix):
            route = "files"
        argument = parts[2] if len(parts) > 2 else ""
        try:
            handler = getattr(self, "route_" + route.replace("-", "_"), None)
            if handler is None:
                self.start(404, 0)
            else:
                handler(argument)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def route_body(self, n):
        body = pattern(int(n))
        self.start(200, len(body))
        self.wfile.write(body)

    def route_chunked(self, n):
        body = pattern(int(n))
        self.start(200, None, [("Transfer-Encoding", "chunked")])
        for at in range(0, len(body), 300):
            piece = body[at:at + 300]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def route_status(self, n):
        status = int(n)
        body = b"status %d\n" % status
        extra = [("Location", "/body/10")] if 300 <= status < 400 else []
        self.start(status, len(body), extra)
        self.wfile.write(body)

    def route_endless(self, _):
        self.start(200)
        block = pattern(CHUNK)
        while self.remaining() > 0:
            self.wfile.write(block)

    def route_announce(self, n):
        self.start(200, int(n))
        self.hold()

    def route_headers(self, _):
        self.wfile.write(b"HTTP/1.1 200 OK\r\n")
        line = b"X-Filler: " + b"x" * 1000 + b"\r\n"
        while self.remaining() > 0:
            self.wfile.write(line)

    def route_drip(self, n):
        body = pattern(int(n))
        self.start(200, len(body))
        for byte in body:
            if self.remaining() <= 0:
                break
            self.wfile.write(bytes([byte]))
            self.wfile.flush()
            time.sleep(1)

    def route_silent(self, _):
        self.hold()

    def route_echo(self, _):
        body = self.path.encode("utf-8")
        self.start(200, len(body))
        self.wfile.write(body)

    def route_error_body(self, n):
        body = pattern(int(n))
        self.start(404, len(body))
        self.wfile.write(body)

    def route_files(self, _):
        with self.server.log_lock:
            failing = self.server.fail_first > 0
            if failing:
                self.server.fail_first -= 1
        if self.server.delay > 0:
            time.sleep(min(self.server.delay, max(self.remaining(), 0)))
        if self.server.hold is not None and self.server.hold in self.path:
            while not os.path.exists(self.server.hold_until) and self.remaining() > 0:
                time.sleep(0.05)
        body = None if failing else self.served_file(self.path[len(self.server.serve_prefix):])
        if self.server.log_ends:
            self.log_line("END " + self.path)
        if failing:
            message = b"failing on purpose\n"
            self.start(503, len(message))
            self.wfile.write(message)
            return
        if body is None:
            self.start(404, 0)
            return
        with self.server.log_lock:
            cut = self.server.cut_once is not None and self.server.cut_once in self.path
            if cut:
                self.server.cut_once = None
        self.start(200, len(body))
        if cut:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)

    def log_line(self, line):
        with self.server.log_lock:
            with open(self.server.request_log, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def served_file(self, relative):
        # The bytes of the regular file that `relative` names below the served
        # directory; None when there is none, the request has a query or
        # fragment, or the name leads out of the directory (through "..", an
        # absolute name or a symbolic link).
        root = self.server.serve_dir
        if root is None or not self.path.startswith(self.server.serve_prefix):
            return None
        if "?" in relative or "#" in relative:
            return None
        try:
            name = urllib.parse.unquote(relative, errors="strict")
        except UnicodeDecodeError:
            return None
        if "\0" in name:
            return None
        candidate = os.path.realpath(os.path.join(root, name))
        if os.path.commonpath([root, candidate]) != root or not os.path.isfile(candidate):
            return None
        try:
            with open(candidate, "rb") as f:
                return f.read()
        except OSError:
            return None

    def hold(self):
        # Until the client goes away (a read returns nothing) or the deadline.
        self.connection.settimeout(0.2)
        while self.remaining() > 0:
            try:
                if not self.connection.recv(1024):
                    return
            except (TimeoutError, ssl.SSLWantReadError):
                continue
            except OSError:
                return


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that refuses the certificate or hangs up is part of the tests.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--request-log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=120)
    parser.add_argument("--serve-dir")
    parser.add_argument("--serve-prefix", default="/files/")
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--log-ends", action="store_true")
    parser.add_argument("--keep-alive", action="store_true")
    parser.add_argument("--connection-log")
    parser.add_argument("--cut-once")
    parser.add_argument("--hold")
    parser.add_argument("--hold-until")
    args = parser.parse_args()
    if (args.hold is None) != (args.hold_until is None):
        parser.error("--hold and --hold-until go together")

    server = Server(("127.0.0.1", 0), Handler)
    server.deadline = time.monotonic() + args.lifetime
    server.request_log = args.request_log
    server.log_lock = threading.Lock()
    server.serve_dir = os.path.realpath(args.serve_dir) if args.serve_dir else None
    if not (args.serve_prefix.startswith("/") and args.serve_prefix.endswith("/")):
        parser.error("--serve-prefix must begin and end with a slash")
    server.serve_prefix = args.serve_prefix
    server.fail_first = args.fail_first
    server.delay = args.delay_ms / 1000
    server.log_ends = args.log_ends
    server.keep_alive = args.keep_alive
    server.connection_log = args.connection_log
    server.cut_once = args.cut_once
    server.hold = args.hold
    server.hold_until = args.hold_until
    open(args.request_log, "w").close()
    if args.connection_log:
        open(args.connection_log, "w").close()
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        # The handshake happens in the request's thread, so that a client
        # that never completes it holds up no one else.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    threading.Timer(args.lifetime, server.shutdown).start()
    write_atomically(args.ready_file, str(server.server_address[1]).encode("ascii"))
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
    sys.exit(0)


if __name__ == "__main__":
    main()
