#!/usr/bin/python3
"""The fake platform of the e2e sandbox.

Listeners (all hosts of the sandbox resolve to 127.0.0.1, one certificate names them all):
  https 127.0.0.1:443 and 127.0.0.1:8443, http 127.0.0.1:80;
  a blackhole on <blackhole>:443 whose accept queue is full, so a connect never completes;
  a silent listener on <silent>:443 that accepts and reads but never answers (not even TLS).

Without a route, GET serves tests/e2e/pages/ by path (index.html for folders); a path under
/app/ without a file of its own gets panel.html. Everything else is 404.

Control API, on any host and listener, under /__fake/ (see README.md beside this file):
  POST /__fake/reset     drop routes, request log and reports
  POST /__fake/route     add a route (JSON, newest wins; "times" limits its uses)
  GET  /__fake/requests  the requests seen, in order, /__fake/ excluded
  POST /__fake/report    record what a test page reports (CORS-open)
  GET  /__fake/reports   the reports, in order
  GET  /__fake/health    "ok"
"""

import argparse
import base64
import http.server
import json
import mimetypes
import os
import select
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/__fake/"
ROUTE_FIELDS = {
    "method", "path", "path_prefix", "host", "port", "scheme", "status", "body", "body_base64",
    "json", "headers", "set_cookie", "delay_ms", "silent", "drop", "times",
}


class State:
    """Routes, request log and reports, shared by every listener's threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []
        self.requests = []
        self.reports = []
        self.next_route_id = 1
        self.stopping = threading.Event()

    def reset(self):
        with self.lock:
            self.routes = []
            self.requests = []
            self.reports = []

    def add_route(self, route_fields):
        error = validate_route(route_fields)
        if error:
            return None, error
        route = dict(route_fields)
        with self.lock:
            route["id"] = self.next_route_id
            self.next_route_id += 1
            route["used"] = 0
            self.routes.append(route)
        return route["id"], None

    def take_route(self, method, host, port, scheme, path):
        """The newest route that matches, counted as used; None when none does."""
        with self.lock:
            for route in reversed(self.routes):
                if not route_matches(route, method, host, port, scheme, path):
                    continue
                times = route.get("times")
                if times is not None and route["used"] >= times:
                    continue
                route["used"] += 1
                return dict(route)
        return None

    def log_request(self, entry):
        with self.lock:
            self.requests.append(entry)

    def add_report(self, entry):
        with self.lock:
            self.reports.append(entry)

    def snapshot(self, what):
        with self.lock:
            return list(getattr(self, what))


def validate_route(route_fields):
    if not isinstance(route_fields, dict):
        return "a route is a JSON object"
    unknown = set(route_fields) - ROUTE_FIELDS
    if unknown:
        return "unknown route fields: %s" % ", ".join(sorted(unknown))
    if ("path" in route_fields) == ("path_prefix" in route_fields):
        return "a route needs exactly one of path and path_prefix"
    for key in ("path", "path_prefix", "method", "host", "scheme", "body", "body_base64"):
        if key in route_fields and not isinstance(route_fields[key], str):
            return "%s must be a string" % key
    status = route_fields.get("status", 200)
    if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
        return "status must be an HTTP status code"
    for key in ("port", "delay_ms", "times"):
        if key in route_fields and route_fields[key] is not None and (
                not isinstance(route_fields[key], int) or isinstance(route_fields[key], bool) or route_fields[key] < 0):
            return "%s must be a non-negative integer" % key
    if "headers" in route_fields and not (isinstance(route_fields["headers"], dict) and all(
            isinstance(k, str) and isinstance(v, str) for k, v in route_fields["headers"].items())):
        return "headers must map names to strings"
    cookies = route_fields.get("set_cookie")
    if cookies is not None and not isinstance(cookies, str) and not (
            isinstance(cookies, list) and all(isinstance(c, str) for c in cookies)):
        return "set_cookie must be a string or a list of strings"
    if sum(k in route_fields for k in ("body", "body_base64", "json")) > 1:
        return "give at most one of body, body_base64 and json"
    if "body_base64" in route_fields:
        try:
            base64.b64decode(route_fields["body_base64"], validate=True)
        except ValueError:
            return "body_base64 is not base64"
    return None


def route_matches(route, method, host, port, scheme, path):
    wanted = route.get("method", "*").upper()
    if wanted not in ("*", method):
        return False
    if "host" in route and route["host"].lower() != host:
        return False
    if "port" in route and route["port"] != port:
        return False
    if "scheme" in route and route["scheme"].lower() != scheme:
        return False
    if "path" in route:
        return route["path"] == path
    return path.startswith(route["path_prefix"])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakePlatform/1"
    # Idle keep-alive connections end after this; a silent answer ignores it.
    timeout = 300
    # An answer goes out as several writes (headers, then body); without this, each later
    # write waits for the client's delayed ACK, some 40 ms, and "at once" would not be.
    disable_nagle_algorithm = True

    # Every method goes through one dispatcher.
    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = do_GET

    def log_message(self, format, *args):
        sys.stderr.write("%.3f %s %s:%d %s\n" % (
            time.time(), self.server.scheme, self.host_name(), self.server.port, format % args))
        sys.stderr.flush()

    def host_name(self):
        host = self.headers.get("Host", "") if self.headers else ""
        if host.startswith("["):
            host = host[:host.find("]") + 1]
        else:
            host = host.rsplit(":", 1)[0] if ":" in host else host
        return (host or getattr(self.connection, "sni", None) or "").lower()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size_line = self.rfile.readline()
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def dispatch(self):
        state = self.server.state
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, split.query
        body = self.read_body()
        host = self.host_name()
        if path.startswith(CONTROL_PREFIX):
            self.control(path[len(CONTROL_PREFIX):], body, host)
            return
        route = state.take_route(self.command, host, self.server.port, self.server.scheme, path)
        state.log_request({
            "time": time.time(),
            "method": self.command,
            "host": host,
            "port": self.server.port,
            "scheme": self.server.scheme,
            "sni": getattr(self.connection, "sni", None),
            "path": path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "header_list": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "route": route["id"] if route else None,
        })
        if route:
            self.answer_route(route)
        elif self.command in ("GET", "HEAD"):
            self.serve_file(path)
        else:
            self.send_text(404, "no route for %s %s\n" % (self.command, path))

    # ------------------------------------------------------------------ control API

    def control(self, name, body, host):
        state = self.server.state
        if self.command == "OPTIONS":
            self.send_bytes(204, b"", "text/plain")
            return
        if name == "health" and self.command in ("GET", "HEAD"):
            self.send_text(200, "ok\n")
        elif name == "reset" and self.command == "POST":
            state.reset()
            self.send_json(200, {"ok": True})
        elif name == "route" and self.command == "POST":
            route_fields, error = parse_json(body)
            if error is None:
                route_id, error = state.add_route(route_fields)
            if error:
                self.send_json(400, {"ok": False, "error": error})
            else:
                self.send_json(200, {"ok": True, "id": route_id})
        elif name == "requests" and self.command == "GET":
            self.send_json(200, state.snapshot("requests"))
        elif name == "report" and self.command == "POST":
            data, error = parse_json(body)
            state.add_report({
                "time": time.time(),
                "host": host,
                "port": self.server.port,
                "scheme": self.server.scheme,
                "origin": self.headers.get("Origin"),
                "referer": self.headers.get("Referer"),
                "data": data if error is None else body.decode("utf-8", errors="replace"),
            })
            self.send_json(200, {"ok": True})
        elif name == "reports" and self.command == "GET":
            self.send_json(200, state.snapshot("reports"))
        else:
            self.send_text(404, "unknown control call %s %s\n" % (self.command, name))

    def cors_headers(self):
        # Test pages on any test host post their reports with fetch, also with credentials.
        origin = self.headers.get("Origin")
        requested = self.headers.get("Access-Control-Request-Headers")
        headers = [
            ("Access-Control-Allow-Origin", origin or "*"),
            ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
            ("Access-Control-Allow-Headers", requested or "Content-Type"),
            ("Access-Control-Max-Age", "600"),
        ]
        if origin:
            headers += [("Access-Control-Allow-Credentials", "true"), ("Vary", "Origin")]
        return headers

    # ------------------------------------------------------------------ answers

    def answer_route(self, route):
        if route.get("delay_ms"):
            if self.server.state.stopping.wait(route["delay_ms"] / 1000.0):
                return
        if route.get("silent"):
            self.hold_silently()
            return
        if route.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        headers = dict(route.get("headers") or {})
        if "json" in route:
            body = json.dumps(route["json"]).encode()
            headers.setdefault("Content-Type", "application/json")
        elif "body_base64" in route:
            body = base64.b64decode(route["body_base64"])
        else:
            body = route.get("body", "").encode()
        lower = {k.lower() for k in headers}
        if "content-type" not in lower:
            headers["Content-Type"] = "text/plain; charset=utf-8"
        if "cache-control" not in lower:
            headers["Cache-Control"] = "no-store"
        cookies = route.get("set_cookie") or []
        if isinstance(cookies, str):
            cookies = [cookies]
        self.send_response(route.get("status", 200))
        for name, value in headers.items():
            if name.lower() != "content-length":
                self.send_header(name, value)
        for cookie in cookies:
            self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def hold_silently(self):
        """Keep the connection open without a byte of answer until the client gives up."""
        self.close_connection = True
        sock = self.connection
        while not self.server.state.stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.5)
            if readable:
                try:
                    if not sock.recv(65536):
                        return
                except (OSError, ssl.SSLError):
                    return

    def serve_file(self, path):
        root = self.server.pages
        relative = urllib.parse.unquote(path).lstrip("/")
        candidate = os.path.realpath(os.path.join(root, relative))
        if candidate != root and not candidate.startswith(root + os.sep):
            self.send_text(404, "not found\n")
            return
        if os.path.isdir(candidate):
            candidate = os.path.join(candidate, "index.html")
        if not os.path.isfile(candidate) and (path == "/app" or path.startswith("/app/")):
            candidate = os.path.join(root, "panel.html")
        if not os.path.isfile(candidate):
            self.send_text(404, "not found\n")
            return
        with open(candidate, "rb") as f:
            data = f.read()
        kind = mimetypes.guess_type(candidate)[0] or "application/octet-stream"
        if kind.startswith("text/") or kind in ("application/javascript", "application/json"):
            kind += "; charset=utf-8"
        self.send_bytes(200, data, kind)

    def send_bytes(self, status, data, kind, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        # Tests reuse one web cache across a run; a page must never come from it.
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        if self.path.startswith(CONTROL_PREFIX):
            for name, value in self.cors_headers():
                self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_text(self, status, text):
        self.send_bytes(status, text.encode(), "text/plain; charset=utf-8")

    def send_json(self, status, value):
        self.send_bytes(status, json.dumps(value).encode(), "application/json")


def parse_json(body):
    try:
        return json.loads(body.decode("utf-8") or "null"), None
    except (UnicodeDecodeError, ValueError) as error:
        return None, "bad JSON: %s" % error


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, state, pages, tls_context):
        super().__init__(address, Handler)
        self.state = state
        self.pages = pages
        self.tls_context = tls_context
        self.scheme = "https" if tls_context else "http"
        self.port = address[1]

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so that a client that
        # never finishes one holds up nobody else.
        if self.tls_context:
            request.settimeout(30)
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                sys.stderr.write("%.3f %s:%d TLS handshake failed: %s\n" % (
                    time.time(), self.scheme, self.port, error))
                return
            request.settimeout(None)
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.tls_context:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, ssl.SSLError, TimeoutError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])

    def remember_sni(sock, name, _context):
        sock.sni = name

    context.sni_callback = remember_sni
    return context


def blackhole(address):
    """A listener that never accepts and whose accept queue is full: connects hang."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 443))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        filler.connect_ex((address, 443))
        fillers.append(filler)
    return listener, fillers


def silent_listener(address, state):
    """Accepts on <address>:443 and reads, but never sends a byte (no TLS either)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 443))
    listener.listen(64)

    def hold(conn):
        with conn:
            while not state.stopping.is_set():
                readable, _, _ = select.select([conn], [], [], 0.5)
                if readable:
                    try:
                        if not conn.recv(65536):
                            return
                    except OSError:
                        return

    def accept_loop():
        while not state.stopping.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=hold, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return listener


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--blackhole", default="127.0.0.2")
    parser.add_argument("--silent", default="127.0.0.3")
    args = parser.parse_args()

    state = State()
    pages = os.path.realpath(args.pages)
    context = tls_context(args.cert, args.key)
    servers = [
        Server((args.address, 443), state, pages, context),
        Server((args.address, 8443), state, pages, context),
        Server((args.address, 80), state, pages, None),
    ]
    keep = [blackhole(args.blackhole), silent_listener(args.silent, state)]
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
    sys.stderr.write("fake platform ready on %s:443, :8443 (https) and :80 (http); "
                     "blackhole %s:443, silent %s:443\n"
                     % (args.address, args.blackhole, args.silent))
    sys.stderr.flush()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    state.stopping.set()
    for server in servers:
        server.shutdown()
        server.server_close()
    del keep


if __name__ == "__main__":
    main()
