#!/usr/bin/env python3
"""A loopback RFC 3161 timestamp server for the signing tests.

Binds 127.0.0.1 on a free port, prints that port on stdout, and answers every
POSTed timestamp request (application/timestamp-query) with a reply made by
`openssl ts -reply`, signed by the given timestamping certificate and key, until
it is terminated.

  timestamp_server.py --signer tsa.pem --key tsa.key [--chain ca.pem]
"""

import argparse
import http.server
import os
import signal
import subprocess
import sys
import tempfile

CONFIG = """\
[tsa]
default_tsa = tsa_config

[tsa_config]
serial = {folder}/serial
signer_cert = {signer}
signer_key = {key}
{chain_line}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep the test output quiet
        pass

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        reply = subprocess.run(
            ["openssl", "ts", "-reply", "-config", self.server.config, "-queryfile", "/dev/stdin",
             "-out", "/dev/stdout"],
            input=query, capture_output=True)
        if reply.returncode != 0 or not reply.stdout:
            sys.stderr.write(reply.stderr.decode(errors="replace"))
            self.send_response(500)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--signer", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--chain")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quillmoor-tsa.") as folder:
        with open(os.path.join(folder, "serial"), "w") as serial:
            serial.write("01\n")
        config = os.path.join(folder, "tsa.cnf")
        chain_line = f"certs = {os.path.abspath(arguments.chain)}" if arguments.chain else ""
        with open(config, "w") as out:
            out.write(CONFIG.format(folder=folder, signer=os.path.abspath(arguments.signer),
                                    key=os.path.abspath(arguments.key), chain_line=chain_line))
        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        server.config = config
        # Terminated, it still removes its folder on the way out.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        print(server.server_address[1], flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
