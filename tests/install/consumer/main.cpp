// Links the installed libkpx.so through kpx::kpx and uses its native interface from outside
// the library: the packet view, the redirect table, the counters, the hooks, the log. Every
// public header is included, so a header that is missing from the install, or that includes
// one that is, fails the build. Prints "consumer: ok" and exits 0 when every check holds.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge/callbacks.h"
#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "common/export.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "packet/packet.h"
#include "tun/kpx_hooks.h"
#include "tun/tcp_cache.h"

extern "C" int installAndClearHooks(void);

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++g_failures;
  }
}

// The IPv4 header of a UDP datagram from 192.168.0.1 to 192.168.0.199, as published with
// its checksum 0xB861 (the usual worked example of the IPv4 header checksum).
const unsigned char kPublishedHeader[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40,
                                            0x00, 0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8,
                                            0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

void packetView() {
  unsigned char buffer[PACKET_BUFFER_SIZE] = {};
  std::memcpy(buffer, kPublishedHeader, sizeof kPublishedHeader);
  Packet packet(buffer, 0x73);
  check(packet.getSrcIP() == 0xC0A80001 && packet.getDstIP() == 0xC0A800C7,
        "addresses of the published header in host order");
  check(packet.getProtocol() == 17 && packet.getHeaderLength() == 20 &&
            packet.getPacketSize() == 0x73,
        "protocol, header length and total length of the published header");
  buffer[10] = buffer[11] = 0;
  packet.fixIpChecksum();
  check(buffer[10] == 0xb8 && buffer[11] == 0x61, "fixIpChecksum gives the published 0xB861");

  // A datagram that the library builds itself must pass its own validation.
  const unsigned short total = 28 + 5;
  std::memcpy(buffer + 28, "hello", 5);
  check(Packet::buildIPv4Header(buffer, total, 17, TUN_LOCAL_ADDRESS, REDIRECT_ADDRESS) &&
            Packet::buildUDPHeader(buffer, total, 40000, DNS_PORT),
        "buildIPv4Header and buildUDPHeader");
  Packet built(buffer, total);
  check(built.validate() && built.getDstPort() == DNS_PORT, "validate accepts the built datagram");
  buffer[30] ^= 0x01;
  check(!built.validate(), "validate refuses the datagram with one payload bit flipped");
}

void redirectTable() {
  setCacheEntry(40000, 0xC6336407, 443);
  TcpCacheEntry entry{};
  check(getCacheEntry(40000, &entry) == 1 && entry.dstIP == 0xC6336407 && entry.dstPort == 443,
        "getCacheEntry answers what setCacheEntry stored");
  TcpCacheEntry direct;
  __atomic_load(&g_tcpCache[40000], &direct, __ATOMIC_ACQUIRE);
  check(direct.valid == 1 && direct.dstIP == 0xC6336407, "g_tcpCache read from outside");
}

void counters() {
  std::vector<unsigned int> cells(static_cast<size_t>(ErrorStorage::getNumOfCounters()));
  check(cells.size() == 64 * 256, "64 by 256 counters");
  ErrorStorage::getAndResetCounters(cells.data());
  check(ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SENDTO, 101) == 0 &&
            ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SENDTO, 101) == 1,
        "incrementCounter answers the previous count");
  ErrorStorage::getAndResetCounters(cells.data());
  check(cells[ErrorStorage::ERR_UDP_SENDTO * 256 + 101] == 2, "the cell pulled holds 2");
  ErrorStorage::getAndResetCounters(cells.data());
  check(cells[ErrorStorage::ERR_UDP_SENDTO * 256 + 101] == 0, "the pull reset the cell");
}

}  // namespace

int main() {
  packetView();
  redirectTable();
  counters();
  check(installAndClearHooks() == 0, "no filter called without a TUN loop");
  check(gJavaVM == nullptr, "no Java VM before JNI_OnLoad");
  __android_log_print(ANDROID_LOG_INFO, "kpx_consumer", "logged through the library's log");
  if (g_failures) return 1;
  std::printf("consumer: ok\n");
  return 0;
}
