#!/usr/bin/env python3
"""Serves a published site folder on 127.0.0.1 for the demo, at a bounded rate,
so that a download over loopback lasts long enough to be watched.

usage: demo-server.py <site-folder> <port-file> [bytes-per-second]

Listens on a free port and writes that port to <port-file> once it accepts
connections. Stops on SIGTERM or SIGINT.

Like the static web servers studios publish on, it answers a single byte range
(`Range: bytes=first-last`) with 206 and names the file's ETag, which a
request's `If-Range` must match for the range to be served. After each answer
it logs the bytes of content it sent: "sent <bytes> bytes: <status> <path>".
"""
import functools
import http.server
import os
import re
import signal
import sys
import time

CHUNK = 64 * 1024
SINGLE_RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


def entity_tag(stat):
    return '"%x-%x"' % (stat.st_mtime_ns, stat.st_size)


class RangeHandler(http.server.SimpleHTTPRequestHandler):
    rate = 0  # bytes per second; 0 means unbounded

    def send_head(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.status_sent, self.to_send = 200, None  # a folder's listing
            return super().send_head()
        source = open(path, "rb")
        try:
            stat = os.fstat(source.fileno())
            first, last = self.requested_range(stat)
            if first is not None and first >= stat.st_size:
                source.close()
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % stat.st_size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None
            if first is None:
                first, last, status = 0, stat.st_size - 1, 200
            else:
                last, status = min(last, stat.st_size - 1), 206
            self.send_response(status)
            self.send_header("Content-Type", self.guess_type(path))
            self.send_header("ETag", entity_tag(stat))
            self.send_header("Last-Modified", self.date_time_string(int(stat.st_mtime)))
            self.send_header("Accept-Ranges", "bytes")
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, stat.st_size))
            self.send_header("Content-Length", str(last - first + 1))
            self.end_headers()
            source.seek(first)
            self.status_sent, self.to_send = status, last - first + 1
            return source
        except BaseException:
            source.close()
            raise

    # (first, last) of a single range this request may be served, else (None, None).
    def requested_range(self, stat):
        match = SINGLE_RANGE.match(self.headers.get("Range", "").strip())
        if_range = self.headers.get("If-Range")
        if not match or (if_range is not None and if_range != entity_tag(stat)):
            return None, None
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else stat.st_size - 1
        return (first, last) if first <= last else (None, None)

    def copyfile(self, source, destination):
        started = time.monotonic()
        sent = 0
        remaining = self.to_send
        try:
            while remaining is None or remaining > 0:
                piece = source.read(CHUNK if remaining is None else min(CHUNK, remaining))
                if not piece:
                    return
                destination.write(piece)
                sent += len(piece)
                if remaining is not None:
                    remaining -= len(piece)
                if self.rate:
                    ahead = sent / self.rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
        finally:
            self.log_message("sent %d bytes: %s %s", sent, self.status_sent, self.path)

    def log_message(self, format, *args):
        sys.stderr.write("demo server: %s\n" % (format % args))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    site, port_file = sys.argv[1], sys.argv[2]
    RangeHandler.rate = int(sys.argv[3]) if len(sys.argv) == 4 else 0
    handler = functools.partial(RangeHandler, directory=site)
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
