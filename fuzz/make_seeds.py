#!/usr/bin/env python3
"""Writes the seed corpora of the TUN loop, fragment, reassembly and relay fuzz targets
(corpus/tun, corpus/tun_fragments, corpus/reassembly beside its hand-made seeds, and
corpus/relay beside this script): packets built here with RFC 1071 checksums, the real
kernel packets of corpus/packet, and sequences of fragment records.

    fuzz/make_seeds.py
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TUN_LOCAL = bytes([172, 21, 39, 91])
REDIRECT = bytes([203, 0, 113, 37])
PEER = bytes([198, 51, 100, 7])
DNS = bytes([9, 9, 9, 9])
LOOPBACK = bytes([127, 0, 0, 1])
APP6 = bytes.fromhex("fd6b7078000000000000000000000001")
PEER6 = bytes.fromhex("20010db8000500000000000000000007")
DNS6 = bytes.fromhex("262000fe0000000000000000000000fe")
MAPPED6 = bytes.fromhex("00000000000000000000ffff") + PEER


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ip_header(protocol, src, dst, total, options=b"", tos=0):
    ihl = (20 + len(options)) // 4
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, tos, total, 0x1C46, 0x4000, 64, protocol, 0,
                         src, dst) + options
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:]


def transport_sum(src, dst, protocol, segment):
    pseudo = src + dst + struct.pack("!BBH", 0, protocol, len(segment))
    return checksum(pseudo + segment)


def tcp(src, sport, dst, dport, flags=0x02, payload=b"", options=b"", ip_options=b"", tos=0):
    offset = (20 + len(options)) // 4
    segment = struct.pack("!HHIIBBHHH", sport, dport, 0x5EED0001, 0, offset << 4, flags, 64240, 0,
                          0) + options + payload
    segment = segment[:16] + struct.pack("!H", transport_sum(src, dst, 6, segment)) + segment[18:]
    header = ip_header(6, src, dst, 20 + len(ip_options) + len(segment), ip_options, tos)
    return header + segment


def udp(src, sport, dst, dport, payload, ip_options=b"", padding=b"", no_checksum=False):
    segment = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    sum_ = 0 if no_checksum else transport_sum(src, dst, 17, segment) or 0xFFFF
    segment = segment[:6] + struct.pack("!H", sum_) + segment[8:]
    header = ip_header(17, src, dst, 20 + len(ip_options) + len(segment) + len(padding), ip_options)
    return header + segment + padding


def udp6(src, sport, dst, dport, payload, next_header=17, no_checksum=False):
    segment = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = src + dst + struct.pack("!IxxxB", len(segment), 17)
    sum_ = 0 if no_checksum else checksum(pseudo + segment) or 0xFFFF
    segment = segment[:6] + struct.pack("!H", sum_) + segment[8:]
    return struct.pack("!IHBB", 0x60000000, len(segment), next_header, 64) + src + dst + segment


def icmp(src, dst, type_, ident, sequence, payload):
    message = struct.pack("!BBHHH", type_, 0, 0, ident, sequence) + payload
    message = message[:2] + struct.pack("!H", checksum(message)) + message[4:]
    return ip_header(1, src, dst, 20 + len(message)) + message


def icmp6(src, dst, type_, ident, sequence, payload):
    message = struct.pack("!BBHHH", type_, 0, 0, ident, sequence) + payload
    pseudo = src + dst + struct.pack("!IxxxB", len(message), 58)
    message = message[:2] + struct.pack("!H", checksum(pseudo + message)) + message[4:]
    return struct.pack("!IHBB", 0x60000000, len(message), 58, 64) + src + dst + message


def data(n, seed=1):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


def relay_input(flags, ctrl, answer=b""):
    return bytes([flags]) + struct.pack("!H", len(ctrl)) + ctrl + answer


def write(folder, name, content):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(content)


def tun_seeds():
    packets = os.path.join(HERE, "corpus", "packet")
    os.makedirs(os.path.join(HERE, "corpus", "tun"), exist_ok=True)
    for name in sorted(os.listdir(packets)):
        shutil.copy(os.path.join(packets, name), os.path.join(HERE, "corpus", "tun", name))
    mss = bytes([0x02, 0x04, 0x05, 0xB4])
    write("tun", "app_syn", tcp(TUN_LOCAL, 40000, PEER, 443, options=mss))
    write("tun", "app_data_trailer", tcp(TUN_LOCAL, 40001, PEER, 80, 0x18, data(33)) + b"\xEE" * 9)
    write("tun", "app_ip_options", tcp(TUN_LOCAL, 40002, PEER, 443, 0x10, data(5),
                                       ip_options=b"\x01\x01\x01\x00"))
    # The fuzz target's table holds an entry for every even port.
    write("tun", "answer_known_port", tcp(TUN_LOCAL, 1337, REDIRECT, 40000, 0x12, options=mss))
    write("tun", "answer_unknown_port", tcp(TUN_LOCAL, 1337, REDIRECT, 40001, 0x12))
    write("tun", "filtered_tos", tcp(TUN_LOCAL, 40004, PEER, 443, tos=0xFF))
    write("tun", "udp_full_buffer", udp(TUN_LOCAL, 40500, PEER, 9000, data(1972)))
    write("tun", "udp_trailer", udp(TUN_LOCAL, 40501, DNS, 53, data(29)) + b"\0" * 7)
    write("tun", "ping_request", icmp(TUN_LOCAL, PEER, 8, 0x4B50, 1, data(56)))
    write("tun6", "ping6_request", icmp6(APP6, PEER6, 128, 0x4B50, 1, data(56)))
    write("tun", "icmp_timestamp", icmp(TUN_LOCAL, PEER, 13, 0x4B50, 1, data(12)))
    # To the tunnel's own address: dropped, whatever they hold.
    write("tun", "own_address_syn", tcp(TUN_LOCAL, 40005, TUN_LOCAL, 1337, options=mss))
    write("tun", "own_address_udp", udp(TUN_LOCAL, 40502, TUN_LOCAL, 1338, data(20)))
    write("tun6", "own_address6_udp", udp6(APP6, 40502, APP6, 1338, data(20)))
    write("tun6", "own_address6_ping", icmp6(APP6, APP6, 128, 0x4B50, 1, data(8)))


def relay_seeds():
    query = data(29, 3)
    write("relay", "exit", relay_input(1, b"\x00"))
    write("relay", "flush", relay_input(1, b"\x01\x45"))
    write("relay", "unknown", relay_input(1, b"\x46" + data(30)))
    write("relay", "empty", relay_input(1, b""))
    write("relay", "echo", relay_input(1 | 4, udp(TUN_LOCAL, 2001, PEER, 7000, data(50)), data(50)))
    write("relay", "answer_from_other", relay_input(1, udp(TUN_LOCAL, 2002, PEER, 7000, data(20)),
                                                    data(20)))
    write("relay", "answer_empty", relay_input(1 | 4 | 8, udp(TUN_LOCAL, 2003, PEER, 7000, data(9))))
    write("relay", "answer_too_long", relay_input(1 | 4, udp(TUN_LOCAL, 2004, PEER, 7000, data(10)),
                                                  data(1973)))
    write("relay", "answer_longest", relay_input(1 | 4, udp(TUN_LOCAL, 2005, PEER, 7000, data(10)),
                                                 data(1972)))
    write("relay", "dns_redirected", relay_input(1 | 2 | 4, udp(TUN_LOCAL, 2006, DNS, 53, query),
                                                 data(60)))
    write("relay", "dns_not_redirected", relay_input(1 | 4, udp(TUN_LOCAL, 2007, DNS, 53, query),
                                                     data(60)))
    write("relay", "no_data", relay_input(1, udp(TUN_LOCAL, 2008, PEER, 7000, b"")))
    write("relay", "foreign_sender", relay_input(4, udp(TUN_LOCAL, 2009, PEER, 7000, data(10))))
    write("relay", "oversized_datagram", relay_input(1, udp(TUN_LOCAL, 2010, PEER, 7000,
                                                            data(2100))))
    write("relay", "ip_options", relay_input(1 | 4, udp(TUN_LOCAL, 2012, PEER, 7000, data(16),
                                                        ip_options=b"\x01\x01\x01\x00"), data(16)))
    write("relay", "udp_padding", relay_input(1 | 4, udp(TUN_LOCAL, 2013, PEER, 7000, data(6),
                                                         padding=data(14, 9)), data(6)))
    write("relay", "no_checksum", relay_input(1 | 4, udp(TUN_LOCAL, 2014, PEER, 7000, data(10),
                                                         no_checksum=True), data(10)))
    write("relay", "loopback_peer", relay_input(1 | 4, udp(TUN_LOCAL, 2011, LOOPBACK, 7001,
                                                           data(12)), data(12)))
    write("relay", "echo6", relay_input(1 | 4, udp6(APP6, 3001, PEER6, 7000, data(50)), data(50)))
    write("relay", "answer_from_other6", relay_input(1, udp6(APP6, 3002, PEER6, 7000, data(20)),
                                                     data(20)))
    write("relay", "answer_empty6", relay_input(1 | 4 | 8, udp6(APP6, 3003, PEER6, 7000, data(9))))
    write("relay", "dns_redirected6", relay_input(1 | 2 | 4, udp6(APP6, 3006, DNS6, 53, query),
                                                  data(60)))
    write("relay", "dns_not_redirected6", relay_input(1 | 4, udp6(APP6, 3007, DNS6, 53, query),
                                                      data(60)))
    write("relay", "no_data6", relay_input(1 | 4 | 8, udp6(APP6, 3008, PEER6, 7000, b"")))
    write("relay", "foreign_sender6", relay_input(4, udp6(APP6, 3009, PEER6, 7000, data(10))))
    write("relay", "no_checksum6", relay_input(1 | 4, udp6(APP6, 3014, PEER6, 7000, data(10),
                                                           no_checksum=True), data(10)))
    write("relay", "hop_by_hop6", relay_input(1, udp6(APP6, 3015, PEER6, 7000, data(10),
                                                          next_header=0)))
    write("relay", "mapped6", relay_input(1 | 4, udp6(APP6, 3016, MAPPED6, 7000, data(10)),
                                          data(10)))
    write("relay", "ping", relay_input(1 | 4, icmp(TUN_LOCAL, PEER, 8, 0x4B50, 1, data(56))))
    write("relay", "ping_foreign_reply", relay_input(1, icmp(TUN_LOCAL, PEER, 8, 7, 2, data(20)),
                                                     data(20, 5)))
    write("relay", "ping6", relay_input(1 | 4, icmp6(APP6, PEER6, 128, 0x4B50, 1, data(56))))
    write("relay", "ping6_foreign_reply", relay_input(1, icmp6(APP6, PEER6, 128, 7, 2, data(20)),
                                                      data(20, 5)))
    write("relay", "ping_reply_not_request", relay_input(1, icmp(TUN_LOCAL, PEER, 0, 7, 2,
                                                                 data(20))))


# Records of tun_fragments_fuzz.cpp: flags, offset in 8-byte units, data length.
MORE, OPTIONS, BAD_HEADER, FLIPPED, OTHER_APP, IPV6 = 1, 8, 16, 32, 64, 128


def fragment_input(mode, lengths, records):
    head = bytes([mode]) + b"".join(struct.pack("!H", n - 8) for n in lengths)
    return head + b"".join(struct.pack("!BHH", flags, offset // 8, length)
                           for flags, offset, length in records)


def cut(udp_length, size=1480, flags=0):
    """The records of one datagram cut as a kernel cuts it, fragments of size bytes."""
    out = []
    for at in range(0, udp_length, size):
        length = min(size, udp_length - at)
        out.append((flags | (MORE if at + length < udp_length else 0), at, length))
    return out


def fragment_seeds():
    lengths = [4008, 20008, 65515, 1480 + 500]
    in_order = cut(4008)
    write("tun_fragments", "in_order", fragment_input(0, lengths, in_order))
    write("tun_fragments", "reversed", fragment_input(0, lengths, in_order[::-1]))
    write("tun_fragments", "largest_in_45", fragment_input(0, lengths, cut(65515, flags=4)))
    write("tun_fragments", "largest_one_slot", fragment_input(3, lengths, cut(65515, flags=4)))
    write("tun_fragments", "overlapping",
          fragment_input(0, lengths, [in_order[0], (MORE, 1472, 1480)] + in_order[1:]))
    write("tun_fragments", "duplicate",
          fragment_input(0, lengths, [in_order[0], in_order[0]] + in_order[1:]))
    # A last fragment that ends before data already held, then the datagram sent again.
    write("tun_fragments", "inconsistent_last",
          fragment_input(0, lengths, [(MORE, 2960, 1040), (0, 1480, 800)] + in_order))
    write("tun_fragments", "two_last", fragment_input(0, lengths, [(0, 2960, 1048), (0, 1480, 1480)]))
    interleaved = [r for pair in zip(cut(20008, flags=2), cut(20008, flags=2 | OTHER_APP))
                   for r in pair]
    write("tun_fragments", "interleaved_apps", fragment_input(0, lengths, interleaved))
    write("tun_fragments", "evicting", fragment_input(1, lengths, cut(4008)[:2] + cut(20008, flags=2)
                                                      + cut(1980, flags=6)))
    write("tun_fragments", "timeout_zero", fragment_input(2, lengths, in_order))
    write("tun_fragments", "options_first", fragment_input(0, lengths,
                                                           [in_order[1], in_order[2],
                                                            (in_order[0][0] | OPTIONS, 0, 1480)]))
    write("tun_fragments", "bad_header", fragment_input(0, lengths, [(MORE | BAD_HEADER, 0, 1480)]
                                                        + in_order))
    write("tun_fragments", "flipped", fragment_input(0, lengths, [(in_order[0][0] | FLIPPED, 0, 1480)]
                                                     + in_order[1:]))
    write("tun_fragments", "whole_datagram", fragment_input(0, lengths, [(6, 0, 1980), (6, 0, 1000)]))
    # IPv6: 1448 bytes behind each fragment header at MTU 1500.
    in_order6 = cut(4008, 1448, IPV6)
    write("tun_fragments", "ipv6_in_order", fragment_input(0, lengths, in_order6))
    write("tun_fragments", "ipv6_reversed", fragment_input(0, lengths, in_order6[::-1]))
    write("tun_fragments", "ipv6_largest", fragment_input(0, [4008, 20008, 65495, 1980],
                                                          cut(65495, 1448, IPV6 | 4)))
    write("tun_fragments", "ipv6_overlapping",
          fragment_input(0, lengths, [in_order6[0], (IPV6 | MORE, 1440, 1448)] + in_order6[1:]))
    write("tun_fragments", "ipv6_duplicate",
          fragment_input(0, lengths, [in_order6[0], in_order6[0]] + in_order6[1:]))
    write("tun_fragments", "ipv6_inconsistent_last",
          fragment_input(0, lengths, [(IPV6 | MORE, 2896, 1040), (IPV6, 1448, 800)] + in_order6))
    write("tun_fragments", "ipv6_atomic", fragment_input(0, lengths, [(IPV6 | 6, 0, 1980),
                                                                      (IPV6 | 6, 0, 1000)]))
    write("tun_fragments", "ipv6_bad_header",
          fragment_input(0, lengths, [(IPV6 | MORE | BAD_HEADER, 0, 1448)] + in_order6))
    mixed = [r for pair in zip(cut(20008, flags=2), cut(20008, 1448, IPV6 | 2)) for r in pair]
    write("tun_fragments", "both_families", fragment_input(1, lengths, mixed))


def reassembly_record(flags, offset, length, step=0):
    return struct.pack("!BHHB", flags, offset // 8, length, step)


def reassembly_seeds():
    """Seeds of reassembly_fuzz.cpp beside the hand-made IPv4 ones: IPv6 fragments (bit 4)."""
    parts = [(17, 0, 1448), (17, 1448, 1448), (16, 2896, 1000)]
    write("reassembly", "ipv6_in_order", b"".join(reassembly_record(*p) for p in parts))
    write("reassembly", "ipv6_reversed", b"".join(reassembly_record(*p) for p in parts[::-1]))
    write("reassembly", "ipv6_overlap", b"".join(reassembly_record(*p) for p in
                                                 [parts[0], (17, 1440, 1448)] + parts[1:]))
    write("reassembly", "ipv6_atomic", reassembly_record(16, 0, 600))


if __name__ == "__main__":
    tun_seeds()
    fragment_seeds()
    reassembly_seeds()
    relay_seeds()
