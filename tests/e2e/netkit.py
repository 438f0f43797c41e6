#!/usr/bin/env python3
"""Servers and clients of the end-to-end tests and the demo.

  netkit.py http-server ADDR PORT DIR [--tls CERT KEY]   (/slow/NAME: NAME at ~1 MiB/s)
  netkit.py udp-echo-server ADDR PORT [--peers FILE]
                                              with --peers, appends each sender's
                                              "ADDR:PORT" to FILE the first time it is seen
  netkit.py udp-paced ADDR PORT --count N [--interval S] [--timeout S] [--log FILE]
                                              one socket sends datagram after datagram, one
                                              every S seconds; FILE gets "SEQ SENT ECHOED"
                                              a line (wall-clock seconds, "-" for no echo)
  netkit.py udp-echo ADDR PORT --count N --flows F [--max-size S] [--seed X]
  netkit.py udp-exchange ADDR PORT --local-port P --count N --size S
                                              from local port P, N datagrams of S bytes one
                                              after the other, each awaiting its echo; exit 0
                                              when every one came back byte for byte
  netkit.py udp-send ADDR PORT HEX [--wrap SRC:PORT DST:PORT] [--bind ADDR:PORT]
                                              one datagram, its bytes given in hex; with
                                              --wrap, inside an IPv4/UDP packet; with
                                              --bind, sent from ADDR:PORT
  netkit.py udp-app [--bind ADDR:PORT]       one socket that sends and takes what the
                                              commands on standard input say (udp_app)
  netkit.py udp-many ADDR PORT --sockets N [--seconds S]
                                              N sockets, one datagram each, all held open
  netkit.py udp-sockets PID [--list] [--until FILE [--max-seconds S]]
                                              the UDP sockets that process PID holds: their
                                              inodes, their number, or its peak until FILE
  netkit.py udp-listen ADDR PORT [--until FILE] [--max-seconds S]
                                              binds ADDR:PORT, prints "bound" (or "bind: "
                                              and the error), counts datagrams until FILE
                                              exists, prints "received N"
  netkit.py icmp-echo ADDR COUNT [--type T]   ICMP echo requests (or requests of type T, 13
                                              a timestamp request), answers not awaited
  netkit.py tcp-connect ADDR PORT --bind SRC:PORT [--timeout S] [--transparent]
                                              a connection from an address that need not
                                              be local (IP_FREEBIND, or IP_TRANSPARENT as
                                              root); exit 0 if it is made
  netkit.py tcp-echo-server ADDR PORT         echoes each connection until its end, then closes
  netkit.py tcp-load ADDR PORT --connections N --concurrency C [--hold H] [--max-size S]
  netkit.py udp-soak ADDR PORT --count N --flows F [--window W] [--inflight I] [--max-size S]
  netkit.py tcp-answer-server ADDR FIRST_PORT PORTS [--size S]
                                              on PORTS ports from FIRST_PORT: reads one line
                                              and answers S bytes that follow from the port
                                              and the line, then closes
  netkit.py tcp-fanout ADDR FIRST_PORT PORTS --connections N [--size S] [--pairs FILE]
                                              N connections at once to those ports, each
                                              checked byte for byte
  netkit.py tcp-shared-port ADDR --get PORT PATH FILE [--get ...]
                                              one socket per --get, all bound to one local
                                              port and connected at once; each fetches PATH
                                              over HTTP and compares the body with FILE
  netkit.py udp-refused ADDR PORT [--timeout S]
                                              a connected socket sends one datagram to a
                                              closed port; exit 0 if its next call, a recv
                                              with a timeout of S, fails ECONNREFUSED
  netkit.py udp-pmtu ADDR PORT --size N       a datagram of N bytes with DF, never
                                              fragmented (IP_PMTUDISC_DO): prints the
                                              packet-too-big error that came back, its MTU
                                              and source, and the socket's IP_MTU after it
  netkit.py udp-error-flood ADDR PORT COUNT [--seconds S] [--until FILE] [--max-seconds S]
                                              COUNT datagrams to one closed port over S
                                              seconds from one socket, which takes every
                                              ICMP error from its error queue until FILE
                                              exists; prints each error's arrival
  netkit.py kernel-counters [--save FILE] [--since FILE]

The TCP load client opens N connections to an echo server, at most C at once. The first H
of them are held open together until every one has had its first bytes echoed, so that H
connections are known to be relayed at the same time; then each sends the rest of its data,
half-closes and reads the echo to its end, and checks it byte for byte.

The UDP soak client sends N datagrams over F sockets (one flow each), at most W in flight
per flow and I in all (--inflight), the flows taking turns, each datagram once: a datagram whose echo has not come back within a second counts as
lost (and as late, not lost, if its echo still comes). Before it closes its sockets it
reads the kernel's drop count of each. It prints one summary line and a line of key=value
figures.

kernel-counters prints the namespace's cumulative drop and error counts, one key=value a
line: the UDP MIB, every interface's drops, every qdisc's drops, each UDP socket's drops
and the CPUs' backlog drops; with --since, the change since a file that --save wrote.

The ICMP error clients read the error queue (IP_RECVERR, IPV6_RECVERR), which holds every
error that the socket's kernel took from the network, with its type, code and source.

The UDP echo client sends N datagrams of mixed sizes over F sockets (one flow each), at
most a window of them in flight per flow, resends a datagram whose echo is late, and
checks every echo byte for byte against what was sent. It prints one summary line and
exits 0 only when every datagram came back whole.
"""
import argparse
import asyncio
import collections
import errno
import hashlib
import http.server
import json
import os
import random
import resource
import select
import socket
import ssl
import struct
import subprocess
import sys
import time


def http_server(args):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.dir, **kw)

        def do_GET(self):
            # /slow/NAME serves NAME at about 1 MiB/s, so that a transfer is surely under
            # way when a test breaks it.
            if not self.path.startswith("/slow/"):
                return super().do_GET()
            path = self.translate_path(self.path[len("/slow"):])
            try:
                f = open(path, "rb")
            except OSError:
                return self.send_error(404)
            with f:
                size = os.fstat(f.fileno()).st_size
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                try:
                    while chunk := f.read(32768):
                        self.wfile.write(chunk)
                        time.sleep(0.03)
                except ConnectionError:
                    pass

        def log_message(self, fmt, *a):
            pass

    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = 1024
        daemon_threads = True

    if ":" in args.addr:
        Server.address_family = socket.AF_INET6
    server = Server((args.addr, args.port), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"serving {args.dir} on {args.addr}:{args.port}{' (TLS)' if args.tls else ''}",
          flush=True)
    server.serve_forever()


def family(addr):
    """The socket family of an address as the tests write it: IPv6 when it has a colon."""
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def udp_echo_server(args):
    sock = socket.socket(family(args.addr), socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((args.addr, args.port))
    print(f"echoing on {args.addr}:{args.port}", flush=True)
    seen = set()
    while True:
        data, peer = sock.recvfrom(65535)
        # The sender is written before the echo leaves: a client that has its echo finds
        # the address and port that it was seen from.
        if args.peers and peer[:2] not in seen:
            seen.add(peer[:2])
            with open(args.peers, "a") as out:
                out.write(f"{peer[0]}:{peer[1]}\n")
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
    if args.sizes:
        sizes = [int(n) for n in args.sizes.split(",")]
        args.count = len(sizes)
    else:
        sizes = [EDGE_SIZES[i % len(EDGE_SIZES)] if i < len(EDGE_SIZES) * 2
                 else rng.randint(8, args.max_size) for i in range(args.count)]
    socks = []
    for _ in range(args.flows):
        s = socket.socket(family(args.addr), socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.connect((args.addr, args.port))
        s.setblocking(False)
        socks.append(s)
    # Datagram i belongs to flow i % flows.
    queues = [[i for i in range(args.count) if i % args.flows == f] for f in range(args.flows)]
    pending = [dict() for _ in range(args.flows)]  # seq -> (sent at, tries)
    echoed = corrupted = resent = lost = too_big = 0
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
                except OSError as e:
                    # "Fragmentation needed" came back for a datagram with DF: the kernel
                    # knows the path's MTU now and fragments the resent copy to fit.
                    if e.errno != errno.EMSGSIZE:
                        raise
                    too_big += 1
                    continue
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
          f"{resent} resent, {too_big} too big for the path, {args.flows} flows, "
          f"sizes {min(sizes)}..{max(sizes)}, "
          f"{sent_bytes} bytes sent, {elapsed:.2f} s", flush=True)
    return 0 if echoed == args.count and corrupted == 0 else 1


def udp_paced(args):
    """One application socket, one datagram every interval: which came back, and when."""
    sock = socket.socket(family(args.addr), socket.SOCK_DGRAM)
    sock.connect((args.addr, args.port))
    sock.setblocking(False)
    sent = {}
    echoed = {}
    start = time.monotonic()
    deadline = start + args.timeout
    seq = 0
    next_send = start
    # Sends on schedule, then waits a second more for the last echoes.
    while time.monotonic() < deadline:
        now = time.monotonic()
        if seq < args.count and now >= next_send:
            try:
                sock.send(struct.pack("!Id", seq, time.time()))
            except OSError:
                pass  # no route for a moment: the datagram is lost, as on a real network
            sent[seq] = time.time()
            seq += 1
            next_send += args.interval
        if seq >= args.count and (len(echoed) == len(sent) or now > next_send + 1.0):
            break
        wait = max(0.0, min(next_send - time.monotonic(), 0.01))
        ready, _, _ = select.select([sock], [], [], wait)
        while ready:
            try:
                data = sock.recv(2048)
            except BlockingIOError:
                break
            except OSError:
                break  # an error queued on the socket (an ICMP error): not an echo
            if len(data) == 12:
                n, _ = struct.unpack("!Id", data)
                if n in sent and n not in echoed:
                    echoed[n] = time.time()
    if args.log:
        with open(args.log, "w") as out:
            for n in sorted(sent):
                at = f"{echoed[n]:.6f}" if n in echoed else "-"
                out.write(f"{n} {sent[n]:.6f} {at}\n")
    print(f"udp paced: {len(echoed)}/{len(sent)} echoed, one every {args.interval * 1000:.0f} ms "
          f"from one socket, {time.monotonic() - start:.2f} s", flush=True)
    return 0 if len(sent) == args.count else 1


def udp_size_server(args):
    """Answers a datagram "SIZE n" with the n bytes of datagram(0, 0, n, n)."""
    sock = socket.socket(family(args.addr), socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind((args.addr, args.port))
    print(f"answering sizes on {args.addr}:{args.port}", flush=True)
    while True:
        data, peer = sock.recvfrom(65535)
        if data.startswith(b"SIZE "):
            n = int(data[5:])
            if 8 <= n <= 65507:
                sock.sendto(datagram(0, 0, n, n), peer)


def udp_exchange(args):
    """N datagrams of S bytes from one local port, each echoed before the next goes."""
    echoed = 0
    with socket.socket(family(args.addr), socket.SOCK_DGRAM) as s:
        s.bind(("::" if family(args.addr) == socket.AF_INET6 else "0.0.0.0", args.local_port))
        s.connect((args.addr, args.port))
        s.settimeout(5.0)
        for seq in range(args.count):
            payload = datagram(args.local_port, 0, seq, args.size)
            s.send(payload)
            try:
                if s.recv(65536) == payload:
                    echoed += 1
            except socket.timeout:
                pass
    print(f"udp exchange: {echoed}/{args.count} datagrams of {args.size} bytes echoed from "
          f"port {args.local_port}", flush=True)
    return 0 if echoed == args.count else 1


def udp_ask(args):
    """Asks udp-size-server for each size in turn, each answer compared byte for byte."""
    sizes = [int(n) for n in args.sizes.split(",")]
    whole = cut = 0
    failed = []
    with socket.socket(family(args.addr), socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.connect((args.addr, args.port))
        s.settimeout(args.resend_after)
        for n in sizes:
            expected = datagram(0, 0, n, n)
            got = None
            for _ in range(args.tries):
                s.send(b"SIZE %d" % n)
                try:
                    got = s.recv(65536)
                except socket.timeout:
                    continue
                break
            if got == expected:
                whole += 1
            else:
                if got is not None:
                    cut += 1
                failed.append(f"{n}:{'none' if got is None else len(got)}")
    print(f"udp ask: {whole}/{len(sizes)} answers whole, {cut} different, sizes "
          f"{min(sizes)}..{max(sizes)}" + (f", failed (size:got) {' '.join(failed[:8])}"
                                           if failed else ""), flush=True)
    return 0 if whole == len(sizes) else 1


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def socket_drops(ports):
    """The kernel's drop count summed over this namespace's UDP sockets bound to ports."""
    total = 0
    with open("/proc/net/udp") as f:
        next(f)
        for row in f:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) in ports:
                total += int(fields[12])
    return total


def udp_soak(args):
    raise_nofile()
    rng = random.Random(args.seed)
    flows = args.flows
    quota = [args.count // flows + (1 if f < args.count % flows else 0) for f in range(flows)]
    socks = []
    poller = select.epoll()
    flow_of = {}
    for f in range(flows):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.connect((args.addr, args.port))
        s.setblocking(False)
        socks.append(s)
        flow_of[s.fileno()] = f
        poller.register(s.fileno(), select.EPOLLIN)
    sent_count = [0] * flows
    pending = [dict() for _ in range(flows)]  # seq -> (data, sent at)
    lost = [dict() for _ in range(flows)]     # seq -> data, no echo in time
    # Flows that may send now, in turn; all flows take part, and at most args.inflight
    # datagrams are on their way at once over all of them.
    ready = collections.deque(range(flows))
    queued = [True] * flows
    inflight = n_sent = echoed = late = corrupted = unexpected = blocked = sent_bytes = 0
    edge = iter(EDGE_SIZES * 2)

    def size():
        return min(args.max_size, next(edge, None) or rng.randint(8, args.max_size))

    def may_send(f):
        return sent_count[f] < quota[f] and len(pending[f]) < args.window

    def wake(f):
        if not queued[f] and may_send(f):
            queued[f] = True
            ready.append(f)

    def pump(now):
        nonlocal inflight, n_sent, blocked, sent_bytes
        while ready and inflight < args.inflight:
            f = ready.popleft()
            queued[f] = False
            seq = sent_count[f]
            data = struct.pack("!II", f, seq) + os.urandom(size() - 8)
            try:
                socks[f].send(data)
            except BlockingIOError:
                blocked += 1  # not sent: the send buffer is full; this flow tries again
                ready.append(f)
                queued[f] = True
                return
            sent_count[f] += 1
            n_sent += 1
            inflight += 1
            sent_bytes += len(data)
            pending[f][seq] = (data, now)
            wake(f)

    start = time.monotonic()
    pump(start)
    deadline = start + args.timeout
    last_scan = start
    settle_until = None
    while True:
        now = time.monotonic()
        if now > deadline:
            break
        if not ready and inflight == 0:
            if settle_until is None:
                settle_until = now + args.settle  # late echoes of datagrams counted lost
            elif now > settle_until or not any(lost):
                break
        for fd, _ in poller.poll(0.02):
            f = flow_of[fd]
            s = socks[f]
            while True:
                try:
                    data = s.recv(65535)
                except BlockingIOError:
                    break
                flow, seq = struct.unpack("!II", data[:8]) if len(data) >= 8 else (-1, -1)
                entry = pending[f].pop(seq, None) if flow == f else None
                if entry is not None:
                    expected = entry[0]
                    inflight -= 1
                elif flow == f and seq in lost[f]:
                    expected = lost[f].pop(seq)
                    late += 1
                else:
                    unexpected += 1
                    continue
                if data == expected:
                    echoed += 1
                else:
                    corrupted += 1
            wake(f)
        if now - last_scan > 0.1:
            last_scan = now
            for f in range(flows):
                for seq, (data, at) in list(pending[f].items()):
                    if now - at > args.lost_after:
                        del pending[f][seq]
                        lost[f][seq] = data
                        inflight -= 1
                wake(f)
        pump(time.monotonic())
    elapsed = time.monotonic() - start
    n_lost = sum(len(x) for x in lost) + sum(len(p) for p in pending)
    drops = socket_drops({s.getsockname()[1] for s in socks})
    for s in socks:
        s.close()
    print(f"udp soak: {echoed}/{n_sent} echoed ({late} late), {corrupted} corrupted, "
          f"{n_lost} lost, {unexpected} unexpected, {flows} flows, at most {args.window} in "
          f"flight each and {args.inflight} in all, {sent_bytes} bytes sent, {elapsed:.2f} s, "
          f"{n_sent / max(elapsed, 1e-9):.0f} datagrams/s; {drops} dropped by the kernel at "
          f"this client's sockets", flush=True)
    print(f"udp-soak sent={n_sent} echoed={echoed} late={late} corrupted={corrupted} "
          f"lost={n_lost} unexpected={unexpected} blocked={blocked} client_drops={drops} "
          f"seconds={elapsed:.3f}", flush=True)
    return 0 if n_sent == args.count and corrupted == 0 and unexpected == 0 else 1


async def tcp_echo_connection(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


def tcp_echo_server(args):
    raise_nofile()

    async def serve():
        server = await asyncio.start_server(tcp_echo_connection, args.addr, args.port,
                                            backlog=4096, reuse_address=True)
        print(f"echoing TCP on {args.addr}:{args.port}", flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


def tcp_load(args):
    """Runs the connections; prints a summary and key=value figures, 0 when all were whole."""
    raise_nofile()
    rng = random.Random(args.seed)
    sizes = [rng.randint(1, args.max_size) for _ in range(args.connections)]
    stats = {"ok": 0, "corrupted": 0, "failed": 0, "open": 0, "peak": 0, "bytes": 0}
    failures = {}
    first = 512  # bytes that a held connection sends before it waits for the others

    def arrived(held):
        # A held connection has got its first echo, or failed before: either way it no
        # longer keeps the others waiting.
        held[0] += 1
        if held[0] == min(args.hold, args.connections):
            held[1].set()

    async def one(i, held):
        payload = random.Random((args.seed << 20) ^ i).randbytes(sizes[i])
        writer = None
        waiting = held is not None
        try:
            reader, writer = await asyncio.open_connection(args.addr, args.port)
            stats["open"] += 1
            stats["peak"] = max(stats["peak"], stats["open"])
            got = bytearray()
            if held is not None:
                head = payload[:first]
                writer.write(head)
                await writer.drain()
                while len(got) < len(head):
                    chunk = await reader.read(65536)
                    if not chunk:
                        break
                    got += chunk
                waiting = False
                arrived(held)
                await held[1].wait()
                writer.write(payload[first:])
            else:
                writer.write(payload)
            await writer.drain()
            writer.write_eof()
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                got += chunk
            if bytes(got) == payload:
                stats["ok"] += 1
                stats["bytes"] += len(payload)
            else:
                stats["corrupted"] += 1
        except (OSError, asyncio.TimeoutError) as e:
            stats["failed"] += 1
            key = type(e).__name__ + (f" errno {e.errno}" if getattr(e, "errno", None) else "")
            failures[key] = failures.get(key, 0) + 1
        finally:
            if waiting:
                arrived(held)
            if writer is not None:
                stats["open"] -= 1
                writer.close()

    async def run():
        start = time.monotonic()
        held = [0, asyncio.Event()]
        hold = min(args.hold, args.connections)
        if hold:
            await asyncio.wait_for(asyncio.gather(*(one(i, held) for i in range(hold))),
                                   args.timeout)
        held_peak = stats["peak"]
        gate = asyncio.Semaphore(args.concurrency)

        async def gated(i):
            async with gate:
                await one(i, None)

        rest = asyncio.gather(*(gated(i) for i in range(hold, args.connections)))
        await asyncio.wait_for(rest, max(1.0, args.timeout - (time.monotonic() - start)))
        return time.monotonic() - start, held_peak

    try:
        elapsed, held_peak = asyncio.run(run())
    except asyncio.TimeoutError:
        elapsed, held_peak = args.timeout, stats["peak"]
        failures["timed out"] = args.connections - stats["ok"] - stats["corrupted"]
    reasons = ", ".join(f"{k}: {v}" for k, v in sorted(failures.items())) or "none"
    print(f"tcp load: {stats['ok']}/{args.connections} connections echoed byte for byte, "
          f"{stats['corrupted']} corrupted, {stats['failed']} failed ({reasons}), "
          f"{held_peak} held open at once, at most {stats['peak']} open, "
          f"{stats['bytes']} bytes each way, {elapsed:.2f} s, "
          f"{args.connections / max(elapsed, 1e-9):.0f} connections/s", flush=True)
    print(f"tcp-load ok={stats['ok']} corrupted={stats['corrupted']} failed={stats['failed']} "
          f"held={held_peak} peak={stats['peak']} bytes={stats['bytes']} "
          f"seconds={elapsed:.3f}", flush=True)
    return 0 if stats["ok"] == args.connections else 1


def answer_for(port, line, size):
    """The answer server's bytes for a request line on a port: none of them repeat across
    ports or lines, so an answer that reaches the wrong connection cannot pass for right."""
    block = hashlib.sha256(b"%d:" % port + line).digest()
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(block + counter.to_bytes(4, "big")).digest()
        counter += 1
    return bytes(out[:size])


def tcp_answer_server(args):
    raise_nofile()

    def handler(port):
        async def answer(reader, writer):
            try:
                line = await reader.readline()
                writer.write(answer_for(port, line, args.size))
                await writer.drain()
                writer.write_eof()
                await reader.read()  # until the client closes too
            except ConnectionError:
                pass
            finally:
                writer.close()
        return answer

    async def serve():
        servers = [await asyncio.start_server(handler(p), args.addr, p, backlog=1024,
                                              reuse_address=True)
                   for p in range(args.first_port, args.first_port + args.ports)]
        print(f"answering TCP on {args.addr}:{args.first_port}..{args.first_port + args.ports - 1}",
              flush=True)
        await asyncio.gather(*(s.serve_forever() for s in servers))

    asyncio.run(serve())


def tcp_fanout(args):
    """Opens every connection first and holds them all open, so that the kernel gives some
    of them one local port (it shares a port between connections to different
    destinations); then each sends its line and checks the answer to its end."""
    raise_nofile()
    stats = {"ok": 0, "corrupted": 0, "failed": 0}
    pairs = []
    failures = {}

    async def one(i, connected, everyone):
        port = args.first_port + i % args.ports
        writer = None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(args.addr, port), args.timeout)
            pairs.append((writer.get_extra_info("sockname")[1], port))
            connected[0] += 1
            if connected[0] == args.connections:
                everyone.set()
            await asyncio.wait_for(everyone.wait(), args.timeout)
            line = b"connection %d\n" % i
            writer.write(line)
            await writer.drain()
            got = await asyncio.wait_for(reader.read(-1), args.timeout)
            if got == answer_for(port, line, args.size):
                stats["ok"] += 1
            else:
                stats["corrupted"] += 1
        except (OSError, asyncio.TimeoutError) as e:
            stats["failed"] += 1
            key = type(e).__name__
            failures[key] = failures.get(key, 0) + 1
            connected[0] += 1
            if connected[0] >= args.connections:
                everyone.set()
        finally:
            if writer is not None:
                writer.close()

    async def run():
        connected = [0]
        everyone = asyncio.Event()
        await asyncio.gather(*(one(i, connected, everyone) for i in range(args.connections)))

    start = time.monotonic()
    asyncio.run(run())
    elapsed = time.monotonic() - start
    local = collections.Counter(p for p, _ in pairs)
    shared = sum(1 for n in local.values() if n > 1)
    if args.pairs:
        with open(args.pairs, "w") as f:
            for p, d in pairs:
                f.write(f"{p} {d}\n")
    reasons = ", ".join(f"{k}: {v}" for k, v in sorted(failures.items())) or "none"
    print(f"tcp fanout: {stats['ok']}/{args.connections} connections to {args.ports} ports "
          f"answered byte for byte, {stats['corrupted']} corrupted, {stats['failed']} failed "
          f"({reasons}); {len(pairs)} connections over {len(local)} local ports, {shared} of "
          f"them shared (at most {max(local.values(), default=0)} connections on one), "
          f"{elapsed:.2f} s", flush=True)
    print(f"tcp-fanout ok={stats['ok']} corrupted={stats['corrupted']} failed={stats['failed']} "
          f"local_ports={len(local)} shared={shared} seconds={elapsed:.3f}", flush=True)
    return 0 if stats["ok"] == args.connections else 1


def tcp_shared_port(args):
    """Every socket bound to one local port before any connects; the connections are
    made at once, so that they share the port while they last."""
    socks = []
    for _ in args.get:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        socks.append(s)
    socks[0].bind((args.local, 0))
    local = socks[0].getsockname()[1]
    for s in socks[1:]:
        s.bind((args.local, local))
    for s, (port, _, _) in zip(socks, args.get):
        s.setblocking(False)
        s.connect_ex((args.addr, int(port)))
    results = []
    deadline = time.monotonic() + args.timeout
    for s, (port, path, expected) in zip(socks, args.get):
        try:
            # Both connections are under way; wait for this one, within the deadline.
            if not select.select([], [s], [], max(0.0, deadline - time.monotonic()))[1]:
                raise TimeoutError("connect timed out")
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                raise OSError(err, os.strerror(err))
            s.setblocking(True)
            s.settimeout(max(0.1, deadline - time.monotonic()))
            s.sendall(b"GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path.encode(), args.addr.encode()))
            data = bytearray()
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            body = bytes(data).partition(b"\r\n\r\n")[2]
            with open(expected, "rb") as f:
                want = f.read()
            results.append((port, "whole" if body == want else f"DIFFERS ({len(body)} bytes)"))
        except OSError as e:
            results.append((port, f"{type(e).__name__}: {e}"))
        finally:
            s.close()
    ok = all(r == "whole" for _, r in results)
    print(f"tcp shared port: {len(socks)} connections from {args.local}:{local}: " +
          ", ".join(f"{args.addr}:{p} {r}" for p, r in results), flush=True)
    return 0 if ok else 1


def kernel_counters():
    """Cumulative drop and error counts of this network namespace, by name."""
    out = {}
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    for name, value in zip(rows[0][1:], rows[1][1:]):
        out[f"udp.{name}"] = int(value)
    # IPv6 UDP: "Udp6InDatagrams 12" a line.
    with open("/proc/net/snmp6") as f:
        for name, value in (line.split() for line in f if line.startswith("Udp6")):
            out[f"udp6.{name[4:]}"] = int(value)
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Icmp:")]
    for name, value in zip(rows[0][1:], rows[1][1:]):
        out[f"icmp.{name}"] = int(value)
    with open("/proc/net/snmp6") as f:
        for name, value in (line.split() for line in f if line.startswith("Icmp6")):
            out[f"icmp6.{name[5:]}"] = int(value)
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    for name, value in zip(rows[0][1:], rows[1][1:]):
        if name in ("ActiveOpens", "PassiveOpens", "AttemptFails", "EstabResets",
                    "RetransSegs", "InErrs", "OutRsts"):
            out[f"tcp.{name}"] = int(value)
    for dev in sorted(os.listdir("/sys/class/net")):
        for stat in ("rx_dropped", "tx_dropped", "rx_errors", "tx_errors"):
            with open(f"/sys/class/net/{dev}/statistics/{stat}") as f:
                out[f"if.{dev}.{stat}"] = int(f.read())
    qdiscs = json.loads(subprocess.run(["tc", "-j", "-s", "qdisc", "show"], check=True,
                                       capture_output=True, text=True).stdout or "[]")
    for q in qdiscs:
        out[f"qdisc.{q['dev']}.{q['handle']}.drops"] = int(q.get("drops", 0))
    with open("/proc/net/udp") as f:
        next(f)
        for row in f:
            fields = row.split()
            addr, port = fields[1].split(":")
            ip = socket.inet_ntoa(struct.pack("<I", int(addr, 16)))
            out[f"socket.{ip}:{int(port, 16)}.drops"] = int(fields[12])
    # The second column of each CPU's row: packets dropped because its backlog was full.
    with open("/proc/net/softnet_stat") as f:
        out["softnet.dropped"] = sum(int(line.split()[1], 16) for line in f)
    return out


def kernel_counters_cmd(args):
    now = kernel_counters()
    if args.save:
        with open(args.save, "w") as f:
            json.dump(now, f)
    if args.since:
        with open(args.since) as f:
            before = json.load(f)
        # A socket that is gone since takes its count with it; a new one starts from 0.
        for key, value in sorted(now.items()):
            delta = value - before.get(key, 0)
            if delta:
                print(f"{key}={delta}")
    elif not args.save:
        for key, value in sorted(now.items()):
            print(f"{key}={value}")
    return 0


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


def udp_quiet(args):
    """One socket: a datagram echoed, then SILENCE seconds of nothing, then another echoed."""
    answered = []
    with socket.socket(family(args.addr), socket.SOCK_DGRAM) as s:
        s.connect((args.addr, args.port))
        s.settimeout(1.0)
        for n, pause in ((0, 0.0), (1, args.silence)):
            time.sleep(pause)
            message = b"quiet %d" % n
            for _ in range(3):
                s.send(message)
                try:
                    if s.recv(2048) == message:
                        answered.append(n)
                        break
                except socket.timeout:
                    continue
        port = s.getsockname()[1]
    print(f"udp quiet: from port {port}, {len(answered)}/2 answered, before and after "
          f"{args.silence:g} s of silence", flush=True)
    return 0 if len(answered) == 2 else 1


def address_port(text):
    """("ADDR", PORT) of an IPv4 "ADDR:PORT"."""
    addr, port = text.rsplit(":", 1)
    return addr, int(port)


def udp_send(args):
    data = bytes.fromhex(args.hex)
    if args.wrap:
        ends = [address_port(w) for w in args.wrap]
        data = ipv4_udp_packet(ends[0], ends[1], data)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        if args.bind:
            s.bind(address_port(args.bind))
        s.sendto(data, (args.addr, args.port))
    return 0


def paced(count, seconds):
    """0 .. COUNT - 1, each at its time of an even spread over SECONDS; none after twice
    the time and 5 s more."""
    start = time.monotonic()
    deadline = start + 2 * seconds + 5
    for n in range(count):
        due = start + seconds * n / count
        now = time.monotonic()
        if now > deadline:
            return
        if due > now:
            time.sleep(due - now)
        yield n


def udp_flood(args):
    """COUNT datagrams of SIZE bytes to ADDR, one to each port from FIRST_PORT on, spread
    evenly over SECONDS, from one socket: every datagram a flow of its own, as a port scan
    or a peer-to-peer client makes them. Bounded by the count and by twice the time."""
    payload = bytes(args.size)
    start = time.monotonic()
    sent = failed = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for n in paced(args.count, args.seconds):
            try:
                s.sendto(payload, (args.addr, args.first_port + n))
                sent += 1
            except OSError:
                failed += 1
        took = time.monotonic() - start
        # An echo from the same socket behind the flood (--then): the flood has gone through
        # the relay once it is back.
        echoed = echoed_once(s, address_port(args.then)) if args.then else None
    then = {None: "", True: f", then echoed by {args.then}", False: f", NOT echoed by {args.then}"}
    print(f"udp flood: {sent} datagrams to {sent} ports of {args.addr} in {took:.2f} s"
          f" ({failed} refused by the sender's kernel){then[echoed]}")
    return 0 if sent + failed == args.count and echoed is not False else 1


def echoed_once(s, peer, tries=5, wait=1.0):
    """Sends one datagram from s to peer, again every WAIT seconds, until peer echoes it
    (at most TRIES sends); whether it did."""
    message = b"echo %d" % os.getpid()
    s.settimeout(wait)
    for _ in range(tries):
        s.sendto(message, peer)
        end = time.monotonic() + wait
        while time.monotonic() < end:
            try:
                data, sender = s.recvfrom(65535)
            except socket.timeout:
                break
            if data == message and sender[:2] == peer:
                return True
    return False


def udp_app(args):
    """One application socket, bound to BIND, driven by commands on standard input, one a
    line, each answered by one line on standard output:

      ask SECONDS LINGER ADDR PORT TEXT [ADDR PORT TEXT ...]
          sends each TEXT to its ADDR:PORT, again every second while it has no echo, until
          each is echoed by its own ADDR:PORT or SECONDS pass, then takes what else arrives
          for LINGER seconds more; answers "ask from port P: K/N echoed in S s; others: ..."
          with every other datagram ("none" without one), its sender and bytes
    """
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(address_port(args.bind))
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] != "ask" or len(words) < 6 or (len(words) - 3) % 3:
            print(f"unknown command: {line.strip()}", flush=True)
            continue
        seconds, linger = float(words[1]), float(words[2])
        wanted = {(words[i], int(words[i + 1])): words[i + 2].encode()
                  for i in range(3, len(words), 3)}
        echoed, others = set(), []
        start = time.monotonic()
        deadline, resend = start + seconds, start
        while time.monotonic() < deadline and len(echoed) < len(wanted):
            if time.monotonic() >= resend:
                for peer, text in wanted.items():
                    if peer not in echoed:
                        s.sendto(text, peer)
                resend += 1.0
            ready, _, _ = select.select([s], [], [], 0.05)
            if ready:
                data, sender = s.recvfrom(65535)
                if wanted.get(sender[:2]) == data:
                    echoed.add(sender[:2])
                else:
                    others.append(f"{sender[0]}:{sender[1]} {data!r}")
        took = time.monotonic() - start
        end = time.monotonic() + linger
        while time.monotonic() < end:
            ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
            if ready:
                data, sender = s.recvfrom(65535)
                others.append(f"{sender[0]}:{sender[1]} {data!r}")
        print(f"ask from port {s.getsockname()[1]}: {len(echoed)}/{len(wanted)} echoed in "
              f"{took:.2f} s; others: {', '.join(others) or 'none'}", flush=True)
    return 0


def udp_many(args):
    """SOCKETS application sockets, each sending one datagram to ADDR:PORT, spread evenly
    over SECONDS and all held open until the last has sent: as many source ports, one flow
    each, at once. Bounded by the count and by twice the time."""
    raise_nofile()
    start = time.monotonic()
    deadline = start + 2 * args.seconds + 5
    socks = []
    failed = 0
    try:
        for n in range(args.sockets):
            due = start + args.seconds * n / args.sockets
            now = time.monotonic()
            if now > deadline:
                break
            if due > now:
                time.sleep(due - now)
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            except OSError:
                failed += 1
                continue
            socks.append(s)
            try:
                s.sendto(b"many %d" % n, (args.addr, args.port))
            except OSError:
                failed += 1
        took = time.monotonic() - start
        ports = len({s.getsockname()[1] for s in socks})
    finally:
        for s in socks:
            s.close()
    print(f"udp many: {len(socks) - failed} datagrams from {ports} source ports to "
          f"{args.addr}:{args.port} in {took:.2f} s ({failed} failed)", flush=True)
    return 0 if failed == 0 and len(socks) == args.sockets else 1


def udp_socket_inodes(pid):
    """The inodes of the UDP sockets (IPv4 and IPv6) that process pid holds descriptors of."""
    held = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(f"{fd_dir}/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            held.add(target[8:-1])
    udp = set()
    for table in ("udp", "udp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for row in f:
                    udp.add(row.split(None, 10)[9])
        except FileNotFoundError:
            pass  # no IPv6 in this kernel
    return held & udp


def udp_sockets(args):
    """The UDP sockets of process PID, seen from its own network namespace: their inodes,
    one a line (--list), their number, or with --until FILE, their number sampled every
    20 ms until FILE exists (at most MAX_SECONDS): "peak N, last N, K samples"."""
    if args.list:
        for inode in sorted(udp_socket_inodes(args.pid)):
            print(inode)
        return 0
    if not args.until:
        print(len(udp_socket_inodes(args.pid)))
        return 0
    peak = last = samples = 0
    end = time.monotonic() + args.max_seconds
    while time.monotonic() < end:
        done = os.path.exists(args.until)
        try:
            last = len(udp_socket_inodes(args.pid))
        except FileNotFoundError:
            break  # the process has gone
        peak, samples = max(peak, last), samples + 1
        if done:
            break
        time.sleep(0.02)
    print(f"peak {peak}, last {last}, {samples} samples", flush=True)
    return 0


# The error queue (linux/errqueue.h, linux/in.h, linux/in6.h), which Python does not name.
IP_MTU_DISCOVER, IP_RECVERR, IP_MTU = 10, 11, 14
IPV6_MTU_DISCOVER, IPV6_MTU, IPV6_RECVERR = 23, 24, 25
PMTUDISC_DO = 2  # IP_PMTUDISC_DO, IPV6_PMTUDISC_DO
MSG_ERRQUEUE = 0x2000
SO_EE_ORIGIN_ICMP, SO_EE_ORIGIN_ICMP6 = 2, 3


def error_socket(addr, connect_port=None, dont_fragment=False):
    """A UDP socket that queues every ICMP error it gets (and, with dont_fragment, never
    fragments: a datagram larger than the path's MTU fails EMSGSIZE)."""
    fam = family(addr)
    s = socket.socket(fam, socket.SOCK_DGRAM)
    v6 = fam == socket.AF_INET6
    level = socket.IPPROTO_IPV6 if v6 else socket.IPPROTO_IP
    s.setsockopt(level, IPV6_RECVERR if v6 else IP_RECVERR, 1)
    if dont_fragment:
        s.setsockopt(level, IPV6_MTU_DISCOVER if v6 else IP_MTU_DISCOVER, PMTUDISC_DO)
    if connect_port is not None:
        s.connect((addr, connect_port))
    return s


def queued_errors(s):
    """Takes every error queued on s now, without waiting: a list of dicts with the errno,
    the ICMP type and code (origin "icmp" or "icmp6", else "local"), the info (the MTU of a
    packet too big) and the offender's address."""
    errors = []
    while True:
        try:
            _, ancillary, _, _ = s.recvmsg(2048, 512, MSG_ERRQUEUE | socket.MSG_DONTWAIT)
        except BlockingIOError:
            return errors
        for level, kind, data in ancillary:
            if (level, kind) not in ((socket.IPPROTO_IP, IP_RECVERR),
                                     (socket.IPPROTO_IPV6, IPV6_RECVERR)):
                continue
            errno_, origin, type_, code, _, info, _ = struct.unpack_from("=IBBBBII", data)
            offender = data[16:]
            fam = struct.unpack_from("=H", offender)[0] if len(offender) >= 2 else 0
            if fam == socket.AF_INET:
                source = socket.inet_ntop(socket.AF_INET, offender[4:8])
            elif fam == socket.AF_INET6:
                source = socket.inet_ntop(socket.AF_INET6, offender[8:24])
            else:
                source = "?"
            origins = {SO_EE_ORIGIN_ICMP: "icmp", SO_EE_ORIGIN_ICMP6: "icmp6"}
            errors.append({"errno": errno_, "info": info, "from": source, "type": type_,
                           "code": code, "origin": origins.get(origin, "local"),
                           "at": time.monotonic()})


def describe(error):
    return (f"{os.strerror(error['errno'])} from {error['from']} ({error['origin']} type "
            f"{error['type']} code {error['code']})")


def udp_refused(args):
    """A connected socket, as an application that talks to one server: a datagram to a
    closed port, then a recv, which the port unreachable that came back makes fail."""
    with socket.socket(family(args.addr), socket.SOCK_DGRAM) as s:
        s.connect((args.addr, args.port))
        s.settimeout(args.timeout)
        start = time.monotonic()
        s.send(b"anyone there?")
        try:
            s.recv(2048)
            outcome, status = "an answer", 1
        except ConnectionRefusedError:
            outcome, status = "ECONNREFUSED", 0
        except socket.timeout:
            outcome, status = f"no error within {args.timeout:g} s", 1
        except OSError as e:
            outcome, status = f"{type(e).__name__}: {e}", 1
        ms = (time.monotonic() - start) * 1000
    print(f"udp refused: {outcome} at the recv, {ms:.0f} ms after the datagram to"
          f" {args.addr}:{args.port}", flush=True)
    return status


def udp_pmtu(args):
    """One datagram of SIZE bytes with DF on a connected socket, sent again (at most TRIES
    times, a second apart) until the packet too big that it meets on the way comes back;
    prints it and the path MTU that the socket's kernel has then (IP_MTU, IPV6_MTU), and
    whether a datagram of the same size then fails at once (EMSGSIZE)."""
    v6 = family(args.addr) == socket.AF_INET6
    with error_socket(args.addr, args.port, dont_fragment=True) as s:
        too_big = None
        for _ in range(args.tries):
            try:
                s.send(bytes(args.size))
            except OSError as e:
                print(f"udp pmtu: the first {args.size}-byte datagram failed at once: {e}")
                return 1
            end = time.monotonic() + 1.0
            while too_big is None and time.monotonic() < end:
                select.select([], [], [s], max(0.0, end - time.monotonic()))
                too_big = next((e for e in queued_errors(s) if e["errno"] == errno.EMSGSIZE), None)
            if too_big:
                break
        if too_big is None:
            print(f"udp pmtu: no packet too big for a {args.size}-byte datagram to "
                  f"{args.addr}:{args.port} in {args.tries} tries")
            return 1
        mtu = s.getsockopt(socket.IPPROTO_IPV6 if v6 else socket.IPPROTO_IP,
                           IPV6_MTU if v6 else IP_MTU)
        try:
            s.send(bytes(args.size))
            again = "sent (fragmented?)"
        except OSError as e:
            again = "EMSGSIZE" if e.errno == errno.EMSGSIZE else str(e)
    print(f"udp pmtu: {args.size}-byte datagram: {describe(too_big)}, MTU {too_big['info']};"
          f" {'IPV6_MTU' if v6 else 'IP_MTU'} {mtu}; the same size again: {again}")
    print(f"mtu={too_big['info']} from={too_big['from']} socket_mtu={mtu}", flush=True)
    return 0


def udp_error_flood(args):
    """COUNT datagrams to one closed port, spread evenly over SECONDS, from one unconnected
    socket that takes every error queued on it meanwhile and after, until the file UNTIL
    exists (at most MAX_SECONDS): prints "sent N" when the last is sent, then the errors'
    count, sources and arrival times from the first send."""
    errors = []
    sent = failed = pending = 0
    with error_socket(args.addr) as s:
        start = time.monotonic()
        for n in paced(args.count, args.seconds):
            # A send reports the error that came last, once (ECONNREFUSED), and sends
            # nothing: the datagram goes with the next try.
            for _ in range(2):
                try:
                    s.sendto(b"flood %d" % n, (args.addr, args.port))
                    sent += 1
                    break
                except ConnectionRefusedError:
                    pending += 1
                except OSError:
                    failed += 1
                    break
            errors += queued_errors(s)
        took = time.monotonic() - start
        print(f"sent {sent}", flush=True)
        end = time.monotonic() + args.max_seconds
        while time.monotonic() < end and not os.path.exists(args.until):
            select.select([], [], [s], 0.05)
            errors += queued_errors(s)
        errors += queued_errors(s)
    sources = collections.Counter(f"{os.strerror(e['errno'])} from {e['from']}" for e in errors)
    times = [e["at"] - start for e in errors]
    span = f", the first {times[0]:.3f} s and the last {times[-1]:.3f} s after the first send" \
        if times else ""
    print(f"udp error flood: {sent} datagrams to {args.addr}:{args.port} in {took:.2f} s "
          f"({failed} refused by the sender's kernel, {pending} sent again behind an error"
          f" reported by the send); {len(errors)} errors"
          f" ({', '.join(f'{n} {k}' for k, n in sources.items()) or 'none'}){span}")
    print(f"sent={sent} errors={len(errors)} first={times[0] if times else 0:.3f}"
          f" last={times[-1] if times else 0:.3f}", flush=True)
    return 0 if sent == args.count else 1


def udp_listen(args):
    """Binds ADDR:PORT with a plain bind, as any app can, and counts what arrives until the
    file UNTIL exists (at most MAX_SECONDS)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((args.addr, args.port))
    except OSError as e:
        print(f"bind: {e}", flush=True)
        return 1
    print("bound", flush=True)
    s.settimeout(0.1)
    received = 0
    end = time.monotonic() + args.max_seconds
    while time.monotonic() < end and not os.path.exists(args.until):
        try:
            s.recv(65536)
            received += 1
        except socket.timeout:
            pass
    s.setblocking(False)
    try:
        while True:
            s.recv(65536)
            received += 1
    except BlockingIOError:
        pass
    print(f"received {received}", flush=True)
    return 0


def icmp_checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


IP_FREEBIND = 15
IP_TRANSPARENT = 19


def tcp_connect(args):
    src, port = args.bind.rsplit(":", 1)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # IP_FREEBIND lets anyone bind an address that is not local; sending from it takes
        # IP_TRANSPARENT, which needs CAP_NET_ADMIN.
        s.setsockopt(socket.IPPROTO_IP, IP_TRANSPARENT if args.transparent else IP_FREEBIND, 1)
        s.bind((src, int(port)))
        s.settimeout(args.timeout)
        try:
            s.connect((args.addr, args.port))
        except OSError as e:
            print(f"tcp connect from {args.bind}: {type(e).__name__}: {e}", flush=True)
            return 1
        print(f"tcp connect from {args.bind}: connected", flush=True)
        return 0


def icmp_echo(args):
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as s:
        for seq in range(args.count):
            header = struct.pack("!BBHHH", args.type, 0, 0, 0x6b70, seq)
            payload = b"kpx icmp probe"
            packet = struct.pack("!BBHHH", args.type, 0, icmp_checksum(header + payload), 0x6b70,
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
    e.add_argument("--peers")
    pc = sub.add_parser("udp-paced")
    pc.add_argument("addr")
    pc.add_argument("port", type=int)
    pc.add_argument("--count", type=int, required=True)
    pc.add_argument("--interval", type=float, default=0.05)
    pc.add_argument("--timeout", type=float, default=30.0)
    pc.add_argument("--log")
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
    c.add_argument("--sizes", help="comma-separated sizes, one datagram each (replaces --count)")
    z = sub.add_parser("udp-size-server")
    z.add_argument("addr")
    z.add_argument("port", type=int)
    a = sub.add_parser("udp-ask")
    a.add_argument("addr")
    a.add_argument("port", type=int)
    a.add_argument("sizes")
    a.add_argument("--tries", type=int, default=3)
    a.add_argument("--resend-after", type=float, default=2.0)
    q = sub.add_parser("udp-quiet")
    q.add_argument("addr")
    q.add_argument("port", type=int)
    q.add_argument("--silence", type=float, default=12.0)
    x = sub.add_parser("udp-exchange")
    x.add_argument("addr")
    x.add_argument("port", type=int)
    x.add_argument("--local-port", type=int, required=True)
    x.add_argument("--count", type=int, required=True)
    x.add_argument("--size", type=int, required=True)
    u = sub.add_parser("udp-send")
    u.add_argument("addr")
    u.add_argument("port", type=int)
    u.add_argument("hex")
    u.add_argument("--wrap", nargs=2, metavar=("SRC:PORT", "DST:PORT"))
    u.add_argument("--bind", metavar="ADDR:PORT")
    fl = sub.add_parser("udp-flood")
    fl.add_argument("addr")
    fl.add_argument("count", type=int)
    fl.add_argument("--first-port", type=int, default=20000)
    fl.add_argument("--size", type=int, default=16)
    fl.add_argument("--seconds", type=float, default=2.0)
    fl.add_argument("--then", metavar="ADDR:PORT")
    ap = sub.add_parser("udp-app")
    ap.add_argument("--bind", default="0.0.0.0:0")
    um = sub.add_parser("udp-many")
    um.add_argument("addr")
    um.add_argument("port", type=int)
    um.add_argument("--sockets", type=int, required=True)
    um.add_argument("--seconds", type=float, default=2.0)
    us = sub.add_parser("udp-sockets")
    us.add_argument("pid", type=int)
    us.add_argument("--list", action="store_true")
    us.add_argument("--until")
    us.add_argument("--max-seconds", type=float, default=60.0)
    ul = sub.add_parser("udp-listen")
    ul.add_argument("addr")
    ul.add_argument("port", type=int)
    ul.add_argument("--until", default="/nonexistent")
    ul.add_argument("--max-seconds", type=float, default=30.0)
    i = sub.add_parser("icmp-echo")
    i.add_argument("addr")
    i.add_argument("count", type=int)
    i.add_argument("--type", type=int, default=8)
    tc = sub.add_parser("tcp-connect")
    tc.add_argument("addr")
    tc.add_argument("port", type=int)
    tc.add_argument("--bind", required=True)
    tc.add_argument("--timeout", type=float, default=3.0)
    tc.add_argument("--transparent", action="store_true")
    t = sub.add_parser("tcp-echo-server")
    t.add_argument("addr")
    t.add_argument("port", type=int)
    lo = sub.add_parser("tcp-load")
    lo.add_argument("addr")
    lo.add_argument("port", type=int)
    lo.add_argument("--connections", type=int, default=1000)
    lo.add_argument("--concurrency", type=int, default=100)
    lo.add_argument("--hold", type=int, default=0)
    lo.add_argument("--max-size", type=int, default=65536)
    lo.add_argument("--seed", type=int, default=1)
    lo.add_argument("--timeout", type=float, default=300.0)
    so = sub.add_parser("udp-soak")
    so.add_argument("addr")
    so.add_argument("port", type=int)
    so.add_argument("--count", type=int, default=10000)
    so.add_argument("--flows", type=int, default=100)
    so.add_argument("--window", type=int, default=2)
    so.add_argument("--inflight", type=int, default=1000000)
    so.add_argument("--max-size", type=int, default=1400)
    so.add_argument("--seed", type=int, default=1)
    so.add_argument("--lost-after", type=float, default=1.0)
    so.add_argument("--settle", type=float, default=2.0)
    so.add_argument("--timeout", type=float, default=120.0)
    a = sub.add_parser("tcp-answer-server")
    a.add_argument("addr")
    a.add_argument("first_port", type=int)
    a.add_argument("ports", type=int)
    a.add_argument("--size", type=int, default=20000)
    f = sub.add_parser("tcp-fanout")
    f.add_argument("addr")
    f.add_argument("first_port", type=int)
    f.add_argument("ports", type=int)
    f.add_argument("--connections", type=int, default=400)
    f.add_argument("--size", type=int, default=20000)
    f.add_argument("--pairs")
    f.add_argument("--timeout", type=float, default=60.0)
    sp = sub.add_parser("tcp-shared-port")
    sp.add_argument("addr")
    sp.add_argument("--local", default="172.21.39.91")
    sp.add_argument("--get", nargs=3, action="append", required=True,
                    metavar=("PORT", "PATH", "FILE"))
    sp.add_argument("--timeout", type=float, default=20.0)
    r = sub.add_parser("udp-refused")
    r.add_argument("addr")
    r.add_argument("port", type=int)
    r.add_argument("--timeout", type=float, default=1.0)
    m = sub.add_parser("udp-pmtu")
    m.add_argument("addr")
    m.add_argument("port", type=int)
    m.add_argument("--size", type=int, required=True)
    m.add_argument("--tries", type=int, default=3)
    ef = sub.add_parser("udp-error-flood")
    ef.add_argument("addr")
    ef.add_argument("port", type=int)
    ef.add_argument("count", type=int)
    ef.add_argument("--seconds", type=float, default=2.0)
    ef.add_argument("--until", default="/nonexistent")
    ef.add_argument("--max-seconds", type=float, default=20.0)
    k = sub.add_parser("kernel-counters")
    k.add_argument("--save")
    k.add_argument("--since")
    args = p.parse_args()
    if args.cmd == "http-server":
        http_server(args)
    elif args.cmd == "udp-echo-server":
        udp_echo_server(args)
    elif args.cmd == "udp-echo":
        sys.exit(udp_echo(args))
    elif args.cmd == "udp-paced":
        sys.exit(udp_paced(args))
    elif args.cmd == "udp-size-server":
        udp_size_server(args)
    elif args.cmd == "udp-ask":
        sys.exit(udp_ask(args))
    elif args.cmd == "udp-quiet":
        sys.exit(udp_quiet(args))
    elif args.cmd == "udp-exchange":
        sys.exit(udp_exchange(args))
    elif args.cmd == "udp-send":
        sys.exit(udp_send(args))
    elif args.cmd == "udp-flood":
        sys.exit(udp_flood(args))
    elif args.cmd == "udp-app":
        sys.exit(udp_app(args))
    elif args.cmd == "udp-many":
        sys.exit(udp_many(args))
    elif args.cmd == "udp-sockets":
        sys.exit(udp_sockets(args))
    elif args.cmd == "udp-listen":
        sys.exit(udp_listen(args))
    elif args.cmd == "icmp-echo":
        sys.exit(icmp_echo(args))
    elif args.cmd == "tcp-connect":
        sys.exit(tcp_connect(args))
    elif args.cmd == "tcp-echo-server":
        tcp_echo_server(args)
    elif args.cmd == "tcp-load":
        sys.exit(tcp_load(args))
    elif args.cmd == "udp-soak":
        sys.exit(udp_soak(args))
    elif args.cmd == "tcp-answer-server":
        tcp_answer_server(args)
    elif args.cmd == "tcp-fanout":
        sys.exit(tcp_fanout(args))
    elif args.cmd == "tcp-shared-port":
        sys.exit(tcp_shared_port(args))
    elif args.cmd == "udp-refused":
        sys.exit(udp_refused(args))
    elif args.cmd == "udp-pmtu":
        sys.exit(udp_pmtu(args))
    elif args.cmd == "udp-error-flood":
        sys.exit(udp_error_flood(args))
    else:
        sys.exit(kernel_counters_cmd(args))


if __name__ == "__main__":
    main()
