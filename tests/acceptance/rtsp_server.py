# SPDX-License-Identifier: GPL-3.0-or-later
"""An RTSP camera for the tests: GStreamer's RTSP server sending H.264 (x264enc) of a moving test picture.

Usage: rtsp_server.py PORT [WIDTHxHEIGHT] [RATE] [KEYINT]; a key frame every KEYINT pictures (default: RATE,
one a second); prints "ready" once it listens on
127.0.0.1:PORT/cam (for TCP clients) and /udp (for UDP clients).
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    port = sys.argv[1]
    width, height = (sys.argv[2] if len(sys.argv) > 2 else "640x480").split("x")
    rate = sys.argv[3] if len(sys.argv) > 3 else "10"
    keyint = sys.argv[4] if len(sys.argv) > 4 else rate
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    # One mount per transport: a shared media keeps the transport of its first client.
    for mount in ("/cam", "/udp"):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(
            f"( videotestsrc pattern=ball is-live=true ! video/x-raw,width={width},height={height},"
            f"framerate={rate}/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={keyint} threads=1 "
            f"! rtph264pay name=pay0 pt=96 config-interval=1 )")
        factory.set_shared(True)
        server.get_mount_points().add_factory(mount, factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
