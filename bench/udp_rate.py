#!/usr/bin/python3
"""UDP echo service and echo-rate client for the benchmarks.

  udp_rate.py echo PORT              echoes every datagram to its sender (127.0.0.1)
  udp_rate.py rate PORT SECONDS [SIZE] [WINDOW]

`rate` keeps WINDOW datagrams of SIZE bytes (default 64 and 32) in flight to
127.0.0.1:PORT, each numbered, and sends a new one for every echo. A datagram not
echoed within 200 ms counts as lost and its place goes to a new one, so a relay
that drops datagrams loses throughput in proportion and never stalls the run; an
echo that comes after its datagram was counted lost is not counted again. The path
is opened first with one datagram, outside the measured time (a relay that sets up
a channel per peer pays that once, as socat's fork does). Prints
"<echoed datagrams per second> <lost percent>".
"""
import socket
import sys
import time

LOSS_AFTER = 0.2


def echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    while True:
        d, a = s.recvfrom(65536)
        s.sendto(d, a)


def rate(port, seconds, size, window):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("127.0.0.1", port))
    pad = b"x" * (size - 8)
    seq = 0

    # Opening the path: up to 5 s, one datagram every 200 ms.
    s.settimeout(LOSS_AFTER)
    opened = False
    for _ in range(25):
        s.send((0).to_bytes(8, "little") + pad)
        try:
            s.recv(65536)
            opened = True
            break
        except (socket.timeout, ConnectionRefusedError):
            pass
    if not opened:
        print("- -")
        return
    # Echoes of the opening datagrams still on their way are not counted.
    seq = 1 << 32

    inflight = {}  # seq -> time sent, oldest first

    def send_one(now):
        nonlocal seq
        seq += 1
        inflight[seq] = now
        s.send(seq.to_bytes(8, "little") + pad)

    got = lost = 0
    s.settimeout(LOSS_AFTER / 4)
    start = time.monotonic()
    end = start + seconds
    for _ in range(window):
        send_one(start)
    now = start
    while now < end:
        try:
            data = s.recv(65536)
        except socket.timeout:
            data = None
        except ConnectionRefusedError:
            data = None
        now = time.monotonic()
        if data is not None:
            if inflight.pop(int.from_bytes(data[:8], "little"), None) is not None:
                got += 1
                send_one(now)
        while inflight:
            oldest = next(iter(inflight))
            if now - inflight[oldest] < LOSS_AFTER:
                break
            del inflight[oldest]
            lost += 1
            send_one(now)
    elapsed = now - start
    print("%d %.2f" % (got / elapsed, 100.0 * lost / max(1, got + lost)))


if __name__ == "__main__":
    if sys.argv[1] == "echo":
        echo(int(sys.argv[2]))
    else:
        rate(int(sys.argv[2]), float(sys.argv[3]),
             int(sys.argv[4]) if len(sys.argv) > 4 else 64,
             int(sys.argv[5]) if len(sys.argv) > 5 else 32)
