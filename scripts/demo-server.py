#!/usr/bin/env python3
"""Serves a published site folder on 127.0.0.1 for the demo, at a bounded rate,
so that a download over loopback lasts long enough to be watched.

usage: demo-server.py <site-folder> <port-file> [bytes-per-second]

Listens on a free port and writes that port to <port-file> once it accepts
connections. Stops on SIGTERM or SIGINT.
"""
import functools
import http.server
import os
import signal
import sys
import time

CHUNK = 64 * 1024


class ThrottledHandler(http.server.SimpleHTTPRequestHandler):
    rate = 0  # bytes per second; 0 means unbounded

    def copyfile(self, source, destination):
        started = time.monotonic()
        sent = 0
        while True:
            piece = source.read(CHUNK)
            if not piece:
                return
            destination.write(piece)
            sent += len(piece)
            if self.rate:
                ahead = sent / self.rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)

    def log_message(self, format, *args):
        sys.stderr.write("demo server: %s\n" % (format % args))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    site, port_file = sys.argv[1], sys.argv[2]
    ThrottledHandler.rate = int(sys.argv[3]) if len(sys.argv) == 4 else 0
    handler = functools.partial(ThrottledHandler, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    partial = port_file + ".part"
    with open(partial, "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(partial, port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
