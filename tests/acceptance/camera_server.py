# SPDX-License-Identifier: GPL-3.0-or-later
"""An HTTP camera for the tests with the framing variants real cameras send, one per path.

Usage: camera_server.py PORT FRAMES_DIR; FRAMES_DIR holds JPEG pictures (*.jpg) sent in turn, 10 a second.
Paths: /standard /dashdash /quoted /nofirst /nolength /wronglength /lf /extra /mixed (multipart streams),
/snapshot.jpg (one picture per request), /html (a web page), /auth/... (any of those behind Basic
credentials user:secret). Prints "ready" once it listens on 127.0.0.1:PORT.
"""
import base64
import glob
import http.server
import socketserver
import sys
import time

FRAMES = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/auth/"):
            expected = "Basic " + base64.b64encode(b"user:secret").decode()
            if self.headers.get("Authorization") != expected:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="camera"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path = path[len("/auth"):]
        if path == "/html":
            body = b"<html><body><h1>Camera login</h1></body></html>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if path == "/snapshot.jpg":
            frame = FRAMES[int(time.monotonic() * 10) % len(FRAMES)]
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Content-Length", str(len(frame)))
            self.end_headers()
            self.wfile.write(frame)
            return
        variant = path.strip("/")
        if variant not in ("standard", "dashdash", "quoted", "nofirst", "nolength", "wronglength", "lf", "extra",
                           "mixed"):
            self.send_error(404)
            return
        eol = b"\n" if variant == "lf" else b"\r\n"
        declared = {"dashdash": "--myboundary", "quoted": '"myboundary"'}.get(variant, "myboundary")
        delimiter = b"--myboundary" if variant != "dashdash" else b"--myboundary"
        kind = "multipart/mixed" if variant == "mixed" else "multipart/x-mixed-replace"
        self.send_response(200)
        self.send_header("Content-Type", f"{kind}; boundary={declared}")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        try:
            n = 0
            while True:
                frame = FRAMES[n % len(FRAMES)]
                part = b""
                if not (variant == "nofirst" and n == 0):
                    part += delimiter + eol
                part += b"Content-Type: image/jpeg" + eol
                if variant == "extra":
                    part += b"X-Timestamp: %d" % time.time_ns() + eol + b"Content-Disposition: inline" + eol
                if variant == "wronglength":
                    part += b"Content-Length: %d" % (len(frame) - 100) + eol
                elif variant != "nolength":
                    part += b"Content-Length: %d" % len(frame) + eol
                part += eol + frame + eol
                self.wfile.write(part)
                self.wfile.flush()
                n += 1
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port = int(sys.argv[1])
    for name in sorted(glob.glob(sys.argv[2] + "/*.jpg")):
        with open(name, "rb") as f:
            FRAMES.append(f.read())
    server = Server(("127.0.0.1", port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
