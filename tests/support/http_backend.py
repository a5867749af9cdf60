#!/usr/bin/env python3
"""The HTTP server behind braid-forward in the forwarding tests: Python's
http.server serving a directory, plus PUT, which stores the request body in
that directory under the path's last name and answers with its size.

    http_backend.py PORT DIRECTORY

It speaks HTTP/1.0 (one request per connection, closed after the answer)
and prints "ready" once it listens on 127.0.0.1:PORT.
"""
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        name = os.path.join(self.directory, os.path.basename(self.path))
        left = length
        with open(name, "wb") as out:
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                out.write(chunk)
                left -= len(chunk)
        body = ("%d\n" % (length - left)).encode()
        self.send_response(200 if left == 0 else 400)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.client_address[0], format % args))


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    handler = functools.partial(Handler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
