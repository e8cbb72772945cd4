# SPDX-License-Identifier: GPL-3.0-or-later
"""An HTTP MJPEG camera for the paint-age benchmark: sends the JPEG pictures of FRAMES_DIR in turn (their
number 0..255 stamped into each picture's top band, see camera_bench.py) at RATE pictures a second to every
client, and writes one line per picture sent to SEND_LOG: "sent <number> <ms>", <ms> on the monotonic clock.

Usage: stamped_camera.py PORT FRAMES_DIR RATE SEND_LOG; prints "ready" once it listens on 127.0.0.1:PORT.
"""
import glob
import http.server
import socketserver
import sys
import threading
import time

FRAMES = []
RATE = 10.0
LOG = None
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=stamp")
        self.end_headers()
        start = time.monotonic()
        n = 0
        try:
            while True:
                due = start + n / RATE
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                number = n % len(FRAMES)
                frame = FRAMES[number]
                part = (b"--stamp\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(frame)) + frame + b"\r\n"
                sent = time.monotonic()
                self.wfile.write(part)
                self.wfile.flush()
                with LOG_LOCK:
                    LOG.write(f"sent {number} {sent * 1000:.1f}\n")
                    LOG.flush()
                n += 1
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global RATE, LOG
    port = int(sys.argv[1])
    for name in sorted(glob.glob(sys.argv[2] + "/*.jpg")):
        with open(name, "rb") as f:
            FRAMES.append(f.read())
    RATE = float(sys.argv[3])
    LOG = open(sys.argv[4], "a")
    server = Server(("127.0.0.1", port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
