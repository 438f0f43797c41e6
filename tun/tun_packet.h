// The TUN loop's handling of one packet read from the TUN device: the filter hook, the
// validation, then the TCP rewrite written back into the TUN device or the UDP hand-off to
// the relay. Internal to the library (not exported); the loop and the fuzz targets call it.
#pragma once

// Handles the n bytes (1 to PACKET_BUFFER_SIZE) that were read into buffer, in place, on
// the loop's thread. After the filter hook, a packet to the tunnel's own address
// (TUN_LOCAL_ADDRESS, TUN_LOCAL_ADDRESS6), whatever it holds, is dropped (ERR_TUN_OWN_ADDRESS,
// detail 0 for IPv4, 6 for IPv6); otherwise a rewritten TCP packet goes back into tunFd with
// one write of n bytes, a UDP packet or an ICMP (or ICMPv6) echo request goes out whole to the
// relay (tun/udp_handoff.h), a UDP fragment is kept by the run's reassembler and its datagram,
// once whole, goes on as one packet (tun/tun_fragments.h), anything else is dropped. Failures
// are logged and counted; nothing allocates and nothing blocks but the write and the send.
void handleTunPacket(int tunFd, unsigned char* buffer, int n);
