"""A small HTTPS (or, with --plain, HTTP) server on 127.0.0.1 for the update check's tests.

    update_server.py CERT KEY [--plain]

Prints its port, then answers GET /<case>/version.json:
  ok-<n>     200 with n bytes of a valid document padded with spaces
  body       200 with the bytes of the file named by the BODY environment variable
  status-<n> that status, no body
  utf8       200 with a document holding a byte that is not UTF-8
  redirect-<n>  n redirects in a row (on this server), then the "newer" document
  to-http-<port>  a redirect to http://127.0.0.1:<port>/newer/version.json
  newer      200 with {"latest": "99.0"}
  silent     reads the request and says nothing for a minute
"""
import http.server
import os
import ssl
import sys
import time

NEWER = b'{"latest": "99.0", "url": "https://example.org/dl", "notes": ["a"]}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        case = parts[0]
        if case.startswith("ok-"):
            n = int(case[3:])
            doc = b'{"latest": "3.0"}'
            self.send(200, doc + b" " * (n - len(doc)))
        elif case == "body":
            with open(os.environ["BODY"], "rb") as f:
                self.send(200, f.read())
        elif case.startswith("status-"):
            self.send(int(case[7:]))
        elif case == "utf8":
            self.send(200, b'{"latest": "3.0", "notes": "\xff"}')
        elif case.startswith("redirect-"):
            n = int(case[9:])
            nxt = "/newer/version.json" if n <= 1 else f"/redirect-{n - 1}/version.json"
            self.send(302, headers=[("Location", nxt)])
        elif case.startswith("to-http-"):
            self.send(302, headers=[("Location", f"http://127.0.0.1:{case[8:]}/newer/version.json")])
        elif case == "newer":
            self.send(200, NEWER)
        elif case == "silent":
            time.sleep(60)
        else:
            self.send(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
# A client that stops reading (the body limit) is expected: no traceback for it.
server.handle_error = lambda request, address: None
if "--plain" not in sys.argv:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
