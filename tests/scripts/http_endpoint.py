#!/usr/bin/python3
"""A stand-in for the node's local MCP endpoint in tests: a threaded HTTP server on 127.0.0.1
that answers every GET with 200 and the text "endpoint <path>", and every POST with the number of
body bytes it read. Prints "listening on 127.0.0.1:PORT" once it listens; runs until killed."""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def _answer(self, text):
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # noqa: N802 - the name http.server calls
        self._answer("endpoint " + self.path)

    def do_POST(self):  # noqa: N802
        remaining = int(self.headers.get("Content-Length", "0"))
        read = 0
        while remaining > 0:
            piece = self.rfile.read(min(remaining, 65536))
            if not piece:
                break
            read += len(piece)
            remaining -= len(piece)
        self._answer("read %d" % read)

    def log_message(self, fmt, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
