#!/usr/bin/env python3
"""A collector stand-in for the exporter tests: records every POST and answers a fixed status.

usage: otlp_recorder.py <record-dir> <status> <body-text>
Prints "listening <port>" once bound to 127.0.0.1 on a kernel-chosen port. For request n it writes
n.path, n.head (request line and headers as received), n.body and n.json ("roundtrip-ok" when the
body is JSON that re-serialises compactly, in the same member order, to the very same text).
"""
import http.server
import json
import os
import sys

record_dir, status, reply = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global count
        count += 1
        base = os.path.join(record_dir, str(count))
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        head = self.raw_requestline.decode("latin-1")
        head += "".join(f"{k}: {v}\r\n" for k, v in self.headers.items()) + "\r\n"
        try:
            text = body.decode("utf-8")
            again = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
            verdict = "roundtrip-ok" if again == text else "roundtrip-diff\n" + again
        except ValueError as e:
            verdict = f"invalid: {e}"
        for suffix, data in (("head", head.encode("latin-1")), ("body", body), ("json", verdict.encode())):
            with open(f"{base}.{suffix}.tmp", "wb") as f:
                f.write(data)
            os.rename(f"{base}.{suffix}.tmp", f"{base}.{suffix}")
        with open(f"{base}.path.tmp", "w") as f:
            f.write(self.path)
        os.rename(f"{base}.path.tmp", f"{base}.path")
        self.send_response(status)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(f"listening {server.server_address[1]}", flush=True)
server.serve_forever()
