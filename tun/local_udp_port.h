// The port that the TUN loop's local UDP socket got from the kernel, published for the UDP
// relay, which accepts forwarded packets from that sender only. 0 while no such socket is
// open. Written by the TUN loop's thread, read by the relay's.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint16_t> g_tunLocalUdpPort;
