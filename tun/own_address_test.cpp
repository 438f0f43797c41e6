// Packets from the tunnel to the tunnel's own addresses, through the TUN loop's step: the
// kernel delivers what goes to 172.21.39.91 and fd6b:7078::1 itself, so such a packet is
// forged, and none is carried, whatever its family and protocol. The same packet to another
// destination is carried as ever. The TUN device is a SOCK_SEQPACKET socket pair; the test
// stands where the relay stands, attached to the link.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "log/rate_limit.h"
#include "packet/fragment_reassembler.h"
#include "tests/support/counters.h"
#include "tests/support/fragments.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets.h"
#include "tun/tun_fragments.h"
#include "tun/tun_packet.h"

namespace {

using namespace kpxtest;

constexpr uint32_t SERVER = 0xC6336407;  // 198.51.100.7
// 2001:db8:5::7
constexpr Ipv6Address SERVER6 = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}};

enum class Carried { kWritten, kHandedOff, kKept };

struct Case {
  const char* name;
  int detail;  // 0 IPv4, 6 IPv6
  // The packet to the tunnel's own address (own) or to a server.
  std::function<Bytes(bool own)> make;
  Carried toServer;
};

const Case CASES[] = {
    {"IPv4 TCP SYN to the proxy's port", 0,
     [](bool own) {
       return tcpPacket({TUN_LOCAL_ADDRESS, 40000},
                        {own ? TUN_LOCAL_ADDRESS : SERVER, TCP_PROXY_PORT});
     },
     Carried::kWritten},
    {"IPv4 UDP to the relay's port", 0,
     [](bool own) {
       return udpPacket(TUN_LOCAL_ADDRESS, 40001, own ? TUN_LOCAL_ADDRESS : SERVER, UDP_CTRL_PORT,
                        payloadOf(40));
     },
     Carried::kHandedOff},
    {"IPv4 ICMP echo request", 0,
     [](bool own) {
       return icmpEcho(TUN_LOCAL_ADDRESS, own ? TUN_LOCAL_ADDRESS : SERVER, 7, 1, 24);
     },
     Carried::kHandedOff},
    {"IPv4 UDP fragment", 0,
     [](bool own) {
       const Bytes whole = udpPacket(TUN_LOCAL_ADDRESS, 40002, own ? TUN_LOCAL_ADDRESS : SERVER,
                                     UDP_CTRL_PORT, payloadOf(3000));
       return fragmentOf(whole, 0, 1480, true, 0x4242);
     },
     Carried::kKept},
    {"IPv6 TCP SYN to the proxy's port", 6,
     [](bool own) {
       return tcp6Packet(
           {TUN_LOCAL_ADDRESS6, 40000, own ? TUN_LOCAL_ADDRESS6 : SERVER6, TCP_PROXY_PORT});
     },
     Carried::kWritten},
    {"IPv6 UDP to the relay's port", 6,
     [](bool own) {
       return udp6Packet(TUN_LOCAL_ADDRESS6, 40001, own ? TUN_LOCAL_ADDRESS6 : SERVER6,
                         UDP_CTRL_PORT, payloadOf(40));
     },
     Carried::kHandedOff},
    {"IPv6 ICMPv6 echo request", 6,
     [](bool own) {
       return icmp6Echo(TUN_LOCAL_ADDRESS6, own ? TUN_LOCAL_ADDRESS6 : SERVER6, 7, 1, 24);
     },
     Carried::kHandedOff},
    {"IPv6 UDP fragment", 6,
     [](bool own) {
       const Bytes whole = udp6Packet(TUN_LOCAL_ADDRESS6, 40002, own ? TUN_LOCAL_ADDRESS6 : SERVER6,
                                      UDP_CTRL_PORT, payloadOf(3000));
       return fragmentOf(whole, 0, 1448, true, 0x4242);
     },
     Carried::kKept},
};

class OwnAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, m_tun), 0);
    ASSERT_TRUE(udpLinkOpen());
    udpLinkAttachRelay();
    m_relay = udpLinkRelayFd();
    Counters drain;
  }
  void TearDown() override {
    setTunReassembler(nullptr);
    udpLinkDetachRelay();
    udpLinkClose();
    for (int fd : m_tun) ::close(fd);
  }

  struct Outcome {
    std::vector<Bytes> written, handedOff;
  };
  Outcome step(Bytes p) {
    handleTunPacket(m_tun[0], p.data(), static_cast<int>(p.size()));
    return {drain(m_tun[1]), drain(m_relay)};
  }

  int m_tun[2] = {-1, -1};  // the step's end, the test's end
  int m_relay = -1;
};

TEST_F(OwnAddressTest, PacketsToTheTunnelsOwnAddressesAreDroppedAndCounted) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    FragmentReassembler reassembler;
    setTunReassembler(&reassembler);
    LogRateLimiter::resetAll();
    {
      kpxlog::Capture capture;
      const Outcome own = step(c.make(true));
      EXPECT_TRUE(own.written.empty());
      EXPECT_TRUE(own.handedOff.empty());
      EXPECT_EQ(reassembler.pendingDatagrams(), 0u) << "a fragment takes no slot";
      EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TUN_OWN_ADDRESS, c.detail, 1}}), "");
      const std::string text = std::string("IPv") + (c.detail == 6 ? "6" : "4") +
                               " packet to the tunnel's own address read from the TUN device: "
                               "dropped";
      EXPECT_EQ(capture.lines("[NDK] TunPacketHandler"),
                (std::vector<kpxlog::Line>{{ANDROID_LOG_ERROR, "[NDK] TunPacketHandler", text}}));
    }
    const Outcome toServer = step(c.make(false));
    EXPECT_EQ(toServer.written.size(), c.toServer == Carried::kWritten ? 1u : 0u);
    EXPECT_EQ(toServer.handedOff.size(), c.toServer == Carried::kHandedOff ? 1u : 0u);
    EXPECT_EQ(reassembler.pendingDatagrams(), c.toServer == Carried::kKept ? 1u : 0u);
    EXPECT_EQ(Counters().total(), 0u) << "the same packet to a server is carried";
    setTunReassembler(nullptr);
  }
}

// Only the destination decides: packets from the tunnel's own address (every application's
// usual source, and the proxy's answers) are carried, and so are packets to the redirect
// address, the loopback address and the tunnel's DNS address.
TEST_F(OwnAddressTest, OtherAddressesOfTheTunnelAreCarried) {
  const uint32_t destinations[] = {REDIRECT_ADDRESS, LOOPBACK_ADDRESS, TUNNEL_DNS_ADDRESS,
                                   TUN_LOCAL_ADDRESS + 1, TUN_LOCAL_ADDRESS - 1};
  for (uint32_t dst : destinations) {
    const Outcome out = step(udpPacket(TUN_LOCAL_ADDRESS, 40003, dst, DNS_PORT, payloadOf(30)));
    EXPECT_EQ(out.handedOff.size(), 1u) << dst;
  }
  Ipv6Address next = TUN_LOCAL_ADDRESS6;
  next.bytes[15] = 2;
  for (const Ipv6Address& dst : {REDIRECT_ADDRESS6, TUNNEL_DNS_ADDRESS6, next}) {
    const Outcome out = step(udp6Packet(TUN_LOCAL_ADDRESS6, 40003, dst, DNS_PORT, payloadOf(30)));
    EXPECT_EQ(out.handedOff.size(), 1u);
  }
  EXPECT_EQ(Counters().total(), 0u);
}

}  // namespace
