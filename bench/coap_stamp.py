#!/usr/bin/env python3
"""CoAP side of the interop figures: stamped Blob bodies in and out of the bridge.

  coap_stamp.py post HOST:PORT PATH COUNT INTERVAL_US SIZE
      NON POSTs of a peers::Blob CDR body (u32 LE length, then SIZE bytes whose first 8 are this
      machine's CLOCK_MONOTONIC nanoseconds, LE), one every INTERVAL_US (0: as fast as possible).
  coap_stamp.py observe HOST:PORT PATH COUNT TIMEOUT_S
      Observes PATH and prints, like the DDS peers' subscribers,
      "summary got=N span_ms=.. rate=../s latency n=.. p50_us=.. p99_us=.. max_us=.." where the latency
      is the receive time minus the stamp in the notification's body (a peer wrote it with -m).
"""
import socket
import struct
import sys
import time


def option(delta, value):
    assert delta < 13 and len(value) < 13
    return bytes([delta << 4 | len(value)]) + value


def request(mtype, code, mid, token, path, observe=None, payload=b""):
    head = bytes([0x40 | mtype << 4 | len(token), code]) + struct.pack(">H", mid) + token
    opts, last = b"", 0
    if observe is not None:
        opts += option(6, observe)
        last = 6
    opts += option(11 - last, path.encode())
    return head + opts + (b"\xff" + payload if payload else b"")


def payload_of(dgram):
    tkl = dgram[0] & 15
    i = 4 + tkl
    while i < len(dgram):
        b = dgram[i]
        if b == 0xFF:
            return dgram[i + 1:]
        i += 1
        delta, length = b >> 4, b & 15
        if delta == 13:
            i += 1
        elif delta == 14:
            i += 2
        if length == 13:
            length = dgram[i] + 13
            i += 1
        elif length == 14:
            length = (dgram[i] << 8 | dgram[i + 1]) + 269
            i += 2
        i += length
    return b""


def target(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def post(addr, path, count, interval_us, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    size = max(size, 8)
    pad = bytes(size - 8)
    start = time.monotonic_ns()
    for i in range(count):
        if interval_us:
            due = start + i * interval_us * 1000
            # Sleep rather than spin: a spinning sender takes a core from the bridge and the peer.
            wait = due - time.monotonic_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
        body = struct.pack("<I", size) + struct.pack("<Q", time.monotonic_ns()) + pad
        s.sendto(request(1, 0x02, i & 0xFFFF, b"\x51", path, payload=body), addr)
    span = (time.monotonic_ns() - start) / 1e9
    print(f"posted {count} in {span * 1e3:.1f} ms ({count / span if span else 0:.0f}/s)")


def observe(addr, path, count, timeout_s):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.sendto(request(0, 0x01, 1, b"\x0b\x5e", path, observe=b""), addr)
    s.settimeout(0.2)
    deadline = time.monotonic() + timeout_s
    lat, got, first, last = [], 0, 0, 0
    while got < count and time.monotonic() < deadline:
        try:
            dgram = s.recv(65536)
        except socket.timeout:
            continue
        now = time.monotonic_ns()
        body = payload_of(dgram)
        if (dgram[0] >> 4 & 3) == 2 or len(body) < 12:  # the registration's ACK
            continue
        if got == 0:
            first = now
        last = now
        got += 1
        lat.append(now - struct.unpack_from("<Q", body, 4)[0])
    span = (last - first) / 1e9
    line = f"summary got={got} span_ms={span * 1e3:.1f} rate={(got - 1) / span if span > 0 else 0:.0f}/s"
    if lat:
        lat.sort()
        n = len(lat)
        line += (f" latency n={n} p50_us={lat[n // 2] / 1e3:.1f} p99_us={lat[int((n - 1) * 0.99)] / 1e3:.1f}"
                 f" max_us={lat[-1] / 1e3:.1f}")
    print(line, flush=True)


if __name__ == "__main__":
    mode, addr, path = sys.argv[1], target(sys.argv[2]), sys.argv[3]
    if mode == "post":
        post(addr, path, int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    elif mode == "observe":
        observe(addr, path, int(sys.argv[4]), float(sys.argv[5]))
    else:
        sys.exit("mode must be post or observe")
