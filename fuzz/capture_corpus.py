#!/usr/bin/env python3
"""Captures real IPv4 packets, with the checksums the kernel gave them, as seeds for the
packet fuzz targets and as vectors for the packet tests.

Runs itself in a private network namespace (unshare -n as root, unshare -rn otherwise)
whose default route points into a TUN device that this script reads: nothing leaves the
machine. Writes one raw packet per file into the directory given (default: the corpus
folder beside this script).

    fuzz/capture_corpus.py [OUTDIR]
"""
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys

TUN_ADDRESS = "172.21.39.91"
PEER = "198.51.100.7"
DNS = "9.9.9.9"


def in_private_namespace():
    return os.environ.get("KPX_CAPTURE_NETNS") == "1"


def reexec_in_namespace():
    os.environ["KPX_CAPTURE_NETNS"] = "1"
    flags = ["-n"] if os.geteuid() == 0 else ["-rn"]
    os.execvp("unshare", ["unshare"] + flags + [sys.executable] + sys.argv)


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    IFF_TUN, IFF_NO_PI, TUNSETIFF = 0x0001, 0x1000, 0x400454CA
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    for cmd in (
        "ip link set lo up",
        f"ip addr add {TUN_ADDRESS}/32 dev {name}",
        f"ip link set {name} up",
        f"ip route add default dev {name}",
    ):
        subprocess.run(cmd.split(), check=True)
    return fd


def read_ipv4(fd, match, timeout=2.0):
    """Returns the next IPv4 packet from the TUN device that match() accepts."""
    while True:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            raise RuntimeError("no matching packet")
        pkt = os.read(fd, 65535)
        if pkt[0] >> 4 == 4 and match(pkt):
            return pkt


def ihl(pkt):
    return (pkt[0] & 0x0F) * 4


def is_proto(proto, dport=None, flags=None):
    def match(pkt):
        if pkt[9] != proto:
            return False
        h = ihl(pkt)
        if dport is not None and struct.unpack("!H", pkt[h + 2 : h + 4])[0] != dport:
            return False
        return flags is None or pkt[h + 13] == flags

    return match


def ones_complement(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s >> 16) + (s & 0xFFFF)
    return ~s & 0xFFFF


def syn_ack(syn):
    """An answer to the kernel's SYN, so that it sends data; the kernel checks its sums."""
    h = ihl(syn)
    sport, dport, seq = struct.unpack("!HHI", syn[h : h + 8])
    opts = syn[h + 20 : h + (syn[h + 12] >> 4) * 4]
    tsval = 0
    i = 0
    while i < len(opts):
        kind = opts[i]
        if kind in (0, 1):
            i += 1
            continue
        if kind == 8:
            tsval = struct.unpack("!I", opts[i + 2 : i + 6])[0]
        i += opts[i + 1]
    options = struct.pack("!BBH", 2, 4, 1460) + b"\x01\x01" + struct.pack("!BBII", 8, 10, 7, tsval)
    options += b"\x01\x03\x03\x07"
    tcp = struct.pack("!HHIIBBHHH", dport, sport, 1000, seq + 1, (20 + len(options)) // 4 << 4,
                      0x12, 65535, 0, 0) + options
    src, dst = syn[16:20], syn[12:16]
    tcp = tcp[:16] + struct.pack("!H", ones_complement(src + dst + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0x1234, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", ones_complement(ip)) + ip[12:]
    return ip + tcp


def dns_query(name, qid=0x1234):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + struct.pack("!HH", 1, 1)


def capture(outdir):
    fd = open_tun("kpxcap0")
    seeds = {}

    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setblocking(False)
    tcp.bind((TUN_ADDRESS, 40000))
    tcp.connect_ex((PEER, 443))
    syn = read_ipv4(fd, is_proto(6, 443, 0x02))
    seeds["tcp_syn"] = syn
    os.write(fd, syn_ack(syn))
    read_ipv4(fd, is_proto(6, 443, 0x10))  # the ACK that completes the handshake
    tcp.send(b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")
    seeds["tcp_data_options"] = read_ipv4(fd, is_proto(6, 443, 0x18))
    tcp.send(bytes(range(256)) * 6)
    seeds["tcp_data_1500"] = read_ipv4(fd, lambda p: is_proto(6, 443)(p) and len(p) == 1500)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((TUN_ADDRESS, 40001))
    udp.sendto(b"hello through the tunnel", (PEER, 5000))
    seeds["udp"] = read_ipv4(fd, is_proto(17, 5000))
    udp.sendto(dns_query("example.com"), (DNS, 53))
    seeds["udp_dns_query"] = read_ipv4(fd, is_proto(17, 53))

    # IHL 15: a record-route option of nine slots fills the 40 bytes of options.
    opt = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    opt.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, bytes([7, 39, 4]) + bytes(36) + b"\0")
    opt.sendto(b"options", (PEER, 5001))
    seeds["udp_ihl15"] = read_ipv4(fd, is_proto(17, 5001))

    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("0 2147483647")
    icmp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
    icmp.sendto(struct.pack("!BBHHH", 8, 0, 0, 0, 1) + bytes(range(56)), (PEER, 0))
    seeds["icmp_echo"] = read_ipv4(fd, is_proto(1))

    # IHL 0: the SYN with its header length cleared, which no checksum can make valid.
    seeds["tcp_syn_ihl0"] = bytes([0x40]) + syn[1:]

    os.makedirs(outdir, exist_ok=True)
    for name, pkt in seeds.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(pkt)
        print(f"{name}: {len(pkt)} bytes: {pkt.hex()}")


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "packet")
    if not in_private_namespace():
        reexec_in_namespace()
    capture(outdir)


if __name__ == "__main__":
    main()
