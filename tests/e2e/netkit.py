#!/usr/bin/env python3
"""Servers and clients of the end-to-end tests and the demo.

  netkit.py http-server ADDR PORT DIR [--tls CERT KEY]
  netkit.py udp-echo-server ADDR PORT
  netkit.py udp-echo ADDR PORT --count N --flows F [--max-size S] [--seed X]
  netkit.py udp-send ADDR PORT HEX [--wrap SRC:PORT DST:PORT]
                                              one datagram, its bytes given in hex; with
                                              --wrap, inside an IPv4/UDP packet
  netkit.py icmp-echo ADDR COUNT              ICMP echo requests, answers not awaited

The UDP echo client sends N datagrams of mixed sizes over F sockets (one flow each), at
most a window of them in flight per flow, resends a datagram whose echo is late, and
checks every echo byte for byte against what was sent. It prints one summary line and
exits 0 only when every datagram came back whole.
"""
import argparse
import http.server
import random
import select
import socket
import ssl
import struct
import sys
import time


def http_server(args):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.dir, **kw)

        def log_message(self, fmt, *a):
            pass

    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = 1024
        daemon_threads = True

    server = Server((args.addr, args.port), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"serving {args.dir} on {args.addr}:{args.port}{' (TLS)' if args.tls else ''}",
          flush=True)
    server.serve_forever()


def udp_echo_server(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((args.addr, args.port))
    print(f"echoing on {args.addr}:{args.port}", flush=True)
    while True:
        data, peer = sock.recvfrom(65535)
        sock.sendto(data, peer)


# Sizes that sit on the edges: the smallest datagrams, common sizes, and the largest that
# the tests use; the rest are drawn at random.
EDGE_SIZES = [8, 9, 16, 28, 64, 100, 255, 256, 512, 576, 1000, 1024, 1280, 1399, 1400]


def datagram(seed, flow, seq, size):
    """Deterministic content, so an echo is checked against an independent copy."""
    rng = random.Random((seed << 32) ^ (flow << 20) ^ seq)
    body = rng.randbytes(size - 8)
    return struct.pack("!II", flow, seq) + body


def udp_echo(args):
    rng = random.Random(args.seed)
    sizes = [EDGE_SIZES[i % len(EDGE_SIZES)] if i < len(EDGE_SIZES) * 2
             else rng.randint(8, args.max_size) for i in range(args.count)]
    socks = []
    for _ in range(args.flows):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.connect((args.addr, args.port))
        s.setblocking(False)
        socks.append(s)
    # Datagram i belongs to flow i % flows.
    queues = [[i for i in range(args.count) if i % args.flows == f] for f in range(args.flows)]
    pending = [dict() for _ in range(args.flows)]  # seq -> (sent at, tries)
    echoed = corrupted = resent = lost = 0
    sent_bytes = 0
    deadline = time.monotonic() + args.timeout
    start = time.monotonic()
    expected = {}
    while time.monotonic() < deadline:
        now = time.monotonic()
        for f, s in enumerate(socks):
            while queues[f] and len(pending[f]) < args.window:
                seq = queues[f].pop(0)
                data = datagram(args.seed, f, seq, sizes[seq])
                expected[seq] = data
                s.send(data)
                sent_bytes += len(data)
                pending[f][seq] = (now, 1)
            for seq, (at, tries) in list(pending[f].items()):
                if now - at > args.resend_after:
                    if tries >= args.tries:
                        del pending[f][seq]
                        lost += 1
                    else:
                        s.send(expected[seq])
                        pending[f][seq] = (now, tries + 1)
                        resent += 1
        if not any(queues) and not any(pending):
            break
        ready, _, _ = select.select(socks, [], [], 0.05)
        for s in ready:
            f = socks.index(s)
            while True:
                try:
                    data = s.recv(65535)
                except BlockingIOError:
                    break
                if len(data) < 8:
                    corrupted += 1
                    continue
                flow, seq = struct.unpack("!II", data[:8])
                if flow != f or seq not in expected:
                    corrupted += 1
                    continue
                if seq not in pending[f]:
                    continue  # the echo of a resent copy that already came back
                if data != expected[seq]:
                    corrupted += 1
                    continue
                del pending[f][seq]
                echoed += 1
    lost += sum(len(p) for p in pending) + sum(len(q) for q in queues)
    elapsed = time.monotonic() - start
    print(f"udp echo: {echoed}/{args.count} echoed, {corrupted} corrupted, {lost} lost, "
          f"{resent} resent, {args.flows} flows, sizes {min(sizes)}..{max(sizes)}, "
          f"{sent_bytes} bytes sent, {elapsed:.2f} s", flush=True)
    return 0 if echoed == args.count and corrupted == 0 else 1


def ipv4_udp_packet(src, dst, payload):
    """A whole IPv4/UDP packet with both checksums, as an application would send it."""
    (sa, sp), (da, dp) = src, dst
    sab, dab = socket.inet_aton(sa), socket.inet_aton(da)
    length = 8 + len(payload)
    pseudo = sab + dab + struct.pack("!BBH", 0, 17, length)
    udp = struct.pack("!HHHH", sp, dp, length, 0) + payload
    udp = udp[:6] + struct.pack("!H", icmp_checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, 0x6b70, 0, 64, 17, 0, sab, dab)
    ip = ip[:10] + struct.pack("!H", icmp_checksum(ip)) + ip[12:]
    return ip + udp


def udp_send(args):
    data = bytes.fromhex(args.hex)
    if args.wrap:
        ends = [(a, int(p)) for a, p in (w.split(":") for w in args.wrap)]
        data = ipv4_udp_packet(ends[0], ends[1], data)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, (args.addr, args.port))
    return 0


def icmp_checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmp_echo(args):
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as s:
        for seq in range(args.count):
            header = struct.pack("!BBHHH", 8, 0, 0, 0x6b70, seq)
            payload = b"kpx icmp probe"
            packet = struct.pack("!BBHHH", 8, 0, icmp_checksum(header + payload), 0x6b70,
                                 seq) + payload
            s.sendto(packet, (args.addr, 0))
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("http-server")
    h.add_argument("addr")
    h.add_argument("port", type=int)
    h.add_argument("dir")
    h.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    e = sub.add_parser("udp-echo-server")
    e.add_argument("addr")
    e.add_argument("port", type=int)
    c = sub.add_parser("udp-echo")
    c.add_argument("addr")
    c.add_argument("port", type=int)
    c.add_argument("--count", type=int, default=1000)
    c.add_argument("--flows", type=int, default=4)
    c.add_argument("--max-size", type=int, default=1400)
    c.add_argument("--seed", type=int, default=1)
    c.add_argument("--window", type=int, default=8)
    c.add_argument("--resend-after", type=float, default=1.0)
    c.add_argument("--tries", type=int, default=3)
    c.add_argument("--timeout", type=float, default=60.0)
    u = sub.add_parser("udp-send")
    u.add_argument("addr")
    u.add_argument("port", type=int)
    u.add_argument("hex")
    u.add_argument("--wrap", nargs=2, metavar=("SRC:PORT", "DST:PORT"))
    i = sub.add_parser("icmp-echo")
    i.add_argument("addr")
    i.add_argument("count", type=int)
    args = p.parse_args()
    if args.cmd == "http-server":
        http_server(args)
    elif args.cmd == "udp-echo-server":
        udp_echo_server(args)
    elif args.cmd == "udp-echo":
        sys.exit(udp_echo(args))
    elif args.cmd == "udp-send":
        sys.exit(udp_send(args))
    else:
        sys.exit(icmp_echo(args))


if __name__ == "__main__":
    main()
