// Fragmented UDP datagrams of applications through the TUN loop's step, IPv4 and IPv6:
// reassembled, then handed on whole; dropped and counted when the fragments disagree;
// without a run's reassembler, refused as before.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log_capture.h"
#include "packet/fragment_reassembler.h"
#include "tests/support/counters.h"
#include "tests/support/fragments.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets.h"
#include "tun/tun_fragments.h"
#include "tun/tun_handler.h"
#include "tun/tun_packet.h"

namespace {

using kpxtest::Bytes;
using kpxtest::get16;
using kpxtest::put16;

constexpr uint32_t SERVER = 0xC6336407;
// 2001:db8:5::7
constexpr Ipv6Address SERVER6 = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}};

// The packet cut as the application's kernel cuts it at an MTU of 1500: 1480 bytes of the
// payload behind each IPv4 header, 1448 behind each IPv6 fixed and Fragment header.
std::vector<Bytes> fragmentsOf(const Bytes& packet, uint32_t id) {
  return kpxtest::fragmentsOf(packet, (packet[0] >> 4) == 6 ? 1448 : 1480, id);
}

// An IPv6 UDP datagram of the application's to [SERVER6]:7007.
Bytes udp6Packet(const Bytes& payload) {
  return kpxtest::udp6Packet(TUN_LOCAL_ADDRESS6, 40000, SERVER6, 7007, payload);
}

class TunFragmentsTest : public ::testing::Test {
 protected:
  // The test stands where the relay stands: attached to the link, receiving what the loop
  // hands off.
  void SetUp() override {
    ASSERT_TRUE(udpLinkOpen());
    udpLinkAttachRelay();
    m_relay = udpLinkRelayFd();
    ASSERT_EQ(0, ::pipe(m_tun));
    kpxtest::Counters drain;
  }
  void TearDown() override {
    setTunReassembler(nullptr);
    udpLinkDetachRelay();
    udpLinkClose();
    ::close(m_tun[0]);
    ::close(m_tun[1]);
  }
  void step(Bytes p) { handleTunPacket(m_tun[1], p.data(), static_cast<int>(p.size())); }
  std::vector<Bytes> sent() { return kpxtest::drain(m_relay); }
  // Steps the fragments in reverse order (any order goes), checking that nothing is handed
  // on before the last, and returns what the last one handed on.
  std::vector<Bytes> stepReversed(std::vector<Bytes> parts) {
    std::reverse(parts.begin(), parts.end());
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      step(parts[i]);
      EXPECT_TRUE(sent().empty()) << "nothing before the datagram is whole";
    }
    step(parts.back());
    pollfd pfd{m_relay, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 10000), 1);
    return sent();
  }

  int m_relay = -1;
  int m_tun[2] = {-1, -1};
};

TEST_F(TunFragmentsTest, ADatagramInFragmentsIsHandedOnWhole) {
  FragmentReassembler reassembler;
  setTunReassembler(&reassembler);
  for (size_t data : {1473u, 20000u, 65000u, 65507u}) {
    const Bytes packet = kpxtest::udpPacket(TUN_LOCAL_ADDRESS, 40000, SERVER, 7007,
                                            kpxtest::payloadOf(data, static_cast<uint8_t>(data)));
    const std::vector<Bytes> parts = fragmentsOf(packet, static_cast<uint16_t>(data));
    if (data == 65507) {
      ASSERT_EQ(parts.size(), 45u);
    }
    const std::vector<Bytes> out = stepReversed(parts);
    ASSERT_EQ(out.size(), 1u) << data;
    ASSERT_EQ(out[0].size(), packet.size()) << data;
    EXPECT_TRUE(kpxtest::ipChecksumOk(out[0]));
    EXPECT_TRUE(kpxtest::transportChecksumOk(out[0]));
    EXPECT_TRUE(std::equal(packet.begin() + 12, packet.end(), out[0].begin() + 12))
        << "addresses, UDP header and data as the application sent them";
  }
  EXPECT_EQ(kpxtest::Counters().total(), 0u);
}

// Both families alike: the same part twice is an overlap, which drops its datagram; its
// later parts are dropped at once, counted as late, and hold no slot.
TEST_F(TunFragmentsTest, DisagreeingFragmentsAreDroppedAndCounted) {
  kpxlog::Capture capture;
  const Bytes datagrams[] = {
      kpxtest::udpPacket(TUN_LOCAL_ADDRESS, 40000, SERVER, 7007, kpxtest::payloadOf(4000)),
      udp6Packet(kpxtest::payloadOf(4000))};
  for (const Bytes& packet : datagrams) {
    SCOPED_TRACE(packet[0] >> 4);
    FragmentReassembler reassembler;
    setTunReassembler(&reassembler);
    const std::vector<Bytes> parts = fragmentsOf(packet, 77);
    step(parts[0]);
    step(parts[0]);  // again: an overlap
    step(parts[1]);  // late parts of the dropped datagram
    step(parts[2]);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(
        kpxtest::Counters().mismatches(
            {{ErrorStorage::ERR_FRAGMENT_DROPPED, static_cast<int>(ReassemblyDrop::kOverlap), 1},
             {ErrorStorage::ERR_FRAGMENT_DROPPED, static_cast<int>(ReassemblyDrop::kLate), 2}}),
        "");
    EXPECT_EQ(reassembler.pendingDatagrams(), 0u);
    EXPECT_EQ(reassembler.droppedDatagrams(0), 1u);
    // The application's next datagram, with the next identification, arrives whole.
    const std::vector<Bytes> out = stepReversed(fragmentsOf(packet, 78));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), packet.size());
    EXPECT_EQ(kpxtest::Counters().total(), 0u);
    setTunReassembler(nullptr);
  }
}

TEST_F(TunFragmentsTest, WithoutAReassemblerFragmentsAreRefusedAsBefore) {
  kpxlog::Capture capture;
  const Bytes packet =
      kpxtest::udpPacket(TUN_LOCAL_ADDRESS, 40000, SERVER, 7007, kpxtest::payloadOf(3000));
  for (const Bytes& f : fragmentsOf(packet, 5)) step(f);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(kpxtest::Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 0, 3}}), "");
}

// A reassembled IPv6 datagram goes the way of a whole one: validated, then handed to the
// relay as one IPv6 UDP packet, UDP behind the fixed header, the fragment header gone.
TEST_F(TunFragmentsTest, AnIpv6DatagramInFragmentsIsHandedOnWhole) {
  kpxlog::Capture capture;
  FragmentReassembler reassembler;
  setTunReassembler(&reassembler);
  for (size_t data : {1441u, 20000u, 65487u}) {  // 65,487: the most that a packet buffer holds
    const Bytes packet = udp6Packet(kpxtest::payloadOf(data, static_cast<uint8_t>(data)));
    const std::vector<Bytes> out =
        stepReversed(fragmentsOf(packet, 0x10000u + static_cast<uint32_t>(data)));
    ASSERT_EQ(out.size(), 1u) << data;
    EXPECT_EQ(out[0], packet) << "the datagram as the application sent it, in one packet";
    EXPECT_EQ(reassembler.pendingDatagrams(), 0u);
  }
  EXPECT_EQ(kpxtest::Counters().total(), 0u);
  // The whole datagram is validated as a packet read whole is: a wrong checksum is refused.
  Bytes packet = udp6Packet(kpxtest::payloadOf(3000));
  packet[46] ^= 0x10;
  for (Bytes& p : fragmentsOf(packet, 7)) step(p);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(kpxtest::Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 6, 1}}), "");
}

// Fragments of anything but UDP, and every IPv6 fragment while no run reassembles, are not
// carried, counted by the next header of the fixed header (44).
TEST_F(TunFragmentsTest, Ipv6FragmentsNotReassembledAreNotCarried) {
  const Bytes packet = udp6Packet(kpxtest::payloadOf(3000));
  for (const Bytes& f : fragmentsOf(packet, 5)) step(f);
  FragmentReassembler reassembler;
  setTunReassembler(&reassembler);
  Bytes tcp = packet;
  tcp[6] = 6;
  for (const Bytes& f : fragmentsOf(tcp, 6)) step(f);  // TCP behind the fragment header
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(kpxtest::Counters().mismatches({{ErrorStorage::ERR_IPV6_NOT_CARRIED, 44, 6}}), "");
  EXPECT_EQ(reassembler.pendingDatagrams(), 0u);
}

}  // namespace
