#!/usr/bin/python3
"""A one-off HTTPS server for the sign-in client's certificate checks.

  tls_server.py ADDRESS PORT CERT KEY LOG [STATUS BODY]

Answers every POST with STATUS (200) and a ticket, and appends one line per request it saw
("POST /path") to LOG. Prints "ready" on standard output once it listens. A client that
refuses the certificate never gets as far as a request, so LOG stays empty.

BODY is "whole" (the default), "cut" (the reply promises more bytes than it sends and the
connection closes) or "stall" (it promises more and then sends nothing until the client
gives up): a reply whose status arrived but whose body did not. "padded:N" sends the ticket
followed by N spaces, its length announced; "endless" sends the ticket and then spaces without
a length until the client hangs up, and logs "sent BYTES" once it has.
"""

import http.server
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        with open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write("%s %s\n" % (self.command, self.path))
        body = b'{"ticket":"0123456789abcdef"}'
        mode = self.server.body_mode
        if mode.startswith("padded:"):
            self.send_padded(body, int(mode.split(":")[1]))
            return
        if mode == "endless":
            self.send_endless(body)
            return
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) + (0 if mode == "whole" else 100)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if mode == "stall":
            self.close_connection = True
            self.connection.settimeout(30)
            try:
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass
        elif mode == "cut":
            self.close_connection = True

    def send_padded(self, body, spaces):
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) + spaces))
        self.end_headers()
        self.wfile.write(body)
        self.send_spaces(spaces)

    def send_endless(self, body):
        self.close_connection = True
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        sent = self.send_spaces(None)
        with open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write("sent %d\n" % sent)

    def send_spaces(self, count):
        """Sends `count` spaces (None: until the client hangs up); the number sent."""
        chunk = b" " * 65536
        sent = 0
        try:
            while count is None or sent < count:
                part = chunk if count is None else chunk[:count - sent]
                self.wfile.write(part)
                sent += len(part)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
        return sent

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


def main():
    address, port, cert, key, log_path = sys.argv[1:6]
    status = int(sys.argv[6]) if len(sys.argv) > 6 else 200
    body_mode = sys.argv[7] if len(sys.argv) > 7 else "whole"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer((address, int(port)), Handler)
    server.log_path = log_path
    server.status = status
    server.body_mode = body_mode
    server.socket = context.wrap_socket(server.socket, server_side=True)
    # A refused handshake is what the tests expect; it needs no traceback.
    server.handle_error = lambda request, client_address: None
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
