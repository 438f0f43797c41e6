// The test support checked on its own: a fault here would let the loops' tests pass or fail
// for reasons of their own.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "tests/support/descriptors.h"
#include "tests/support/fragments.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/signals.h"
#include "tests/support/sockets.h"

namespace {

using namespace kpxtest;

bool listed(const std::vector<int>& fds, int fd) {
  return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

TEST(Descriptors, TheListingAgreesWithWhatTheKernelSaysOfEachNumber) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::vector<int> open = openDescriptors();
  ASSERT_TRUE(std::is_sorted(open.begin(), open.end()));
  EXPECT_TRUE(listed(open, pipeFds[0]));
  EXPECT_TRUE(listed(open, pipeFds[1]));
  EXPECT_FALSE(listed(open, listingDescriptor()));
  for (int fd = 0; fd <= open.back() + 16; ++fd) {
    if (fd == listingDescriptor()) continue;
    EXPECT_EQ(listed(open, fd), fcntl(fd, F_GETFD) != -1) << "descriptor " << fd;
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  const std::vector<int> after = openDescriptors();
  EXPECT_FALSE(listed(after, pipeFds[0]));
  EXPECT_FALSE(listed(after, pipeFds[1]));
}

TEST(Descriptors, TheListingWorksWhenNoDescriptorIsLeft) {
  const std::vector<int> before = openDescriptors();
  std::vector<int> during;
  int openErrno = 0;
  {
    NoFreeDescriptor none;
    ASSERT_TRUE(none.ok());
    if (::open("/dev/null", O_RDONLY) == -1) openErrno = errno;
    during = openDescriptors();
  }
  EXPECT_EQ(openErrno, EMFILE) << "a descriptor was still free";
  EXPECT_EQ(during, before);
  EXPECT_EQ(openDescriptors(), before) << "the limit is back";
}

TEST(Descriptors, TakenDescriptorsPushTheNextOneUpAndComeBack) {
  const int lowest = lowestFreeDescriptor();
  const std::vector<int> before = openDescriptors();
  {
    TakenDescriptors taken(lowest + 40);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(lowestFreeDescriptor(), lowest + 40);
  }
  EXPECT_EQ(lowestFreeDescriptor(), lowest);
  EXPECT_EQ(openDescriptors(), before);
}

// RFC 1071's example: the words 0001 f203 f4f5 f6f7 sum to ddf2, the checksum is 220d; an
// odd last byte is the high half of a word.
TEST(Packets, TheChecksumMatchesTheRfc1071Example) {
  const uint8_t words[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(fold(sum16(words, sizeof words)), 0xDDF2);
  EXPECT_EQ(internetChecksum(words, sizeof words), 0x220D);
  const uint8_t odd[] = {0x00, 0x01, 0xF2};
  EXPECT_EQ(fold(sum16(odd, sizeof odd)), 0xF201);
}

TEST(Packets, BuiltPacketsCarryTheirFieldsAndVerify) {
  const Bytes payload = payloadOf(33, 9);
  const Bytes udp = udpPacket(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 53, payload);
  const TunPacket t = decode(udp);
  EXPECT_EQ(t.size, 61u);
  EXPECT_EQ(t.totalLength, 61u);
  EXPECT_EQ(t.src, ip(10, 0, 0, 1));
  EXPECT_EQ(t.dstPort, 53);
  EXPECT_TRUE(t.ipChecksumOk);
  EXPECT_TRUE(t.udpChecksumOk);
  EXPECT_EQ(t.payload, payload);
  Bytes broken = udp;
  broken[40] ^= 0x01;
  EXPECT_FALSE(decode(broken).udpChecksumOk);
  const Bytes tcp = tcpPacket({TcpSpec{{ip(10, 0, 0, 1), 4000},
                                       {ip(198, 51, 100, 7), 443},
                                       0x18,
                                       7,
                                       9,
                                       21,
                                       {},
                                       {0x01, 0x01, 0x01, 0x00}}});
  EXPECT_EQ(tcp.size(), 24u + 20u + 21u);
  EXPECT_TRUE(ipChecksumOk(tcp));
  EXPECT_TRUE(transportChecksumOk(tcp));
  Bytes brokenTcp = tcp;
  brokenTcp.back() ^= 0x01;
  EXPECT_FALSE(transportChecksumOk(brokenTcp));
}

// The fragments of a whole packet, IPv4 with options and IPv6: the payload in order, each
// fragment's fields right, and nothing of the payload lost or doubled.
TEST(Fragments, APacketIsCutAsAKernelCutsIt) {
  const Bytes payload = payloadOf(3000, 5);
  Bytes v4 = udpPacket(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 53, payload);
  v4.insert(v4.begin() + 20, {0x94, 0x04, 0, 0});  // router alert
  v4[0] = 0x46;
  const Ipv6Address a{{0xfd, 0x6b, 0x70, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const Ipv6Address b{{0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
  const Bytes v6 = udp6Packet(a, 4000, b, 53, payload);
  for (const Bytes* whole : {static_cast<const Bytes*>(&v4), &v6}) {
    const bool ipv6 = (*whole)[0] >> 4 == 6;
    const size_t h = ipv6 ? 40 : 24, fh = ipv6 ? 48 : 24;
    const std::vector<Bytes> parts = fragmentsOf(*whole, 1448, 0x12345);
    ASSERT_EQ(parts.size(), 3u);
    Bytes data;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Bytes& f = parts[i];
      const bool more = i + 1 < parts.size();
      if (ipv6) {
        EXPECT_EQ(get16(f, 4), f.size() - 40);
        EXPECT_EQ(f[6], 44);
        EXPECT_EQ(f[40], 17) << "the whole's next header in the Fragment header";
        EXPECT_EQ(get16(f, 42), (i * 1448) | (more ? 1 : 0));
        EXPECT_EQ(get32(f, 44), 0x12345u);
      } else {
        EXPECT_TRUE(ipChecksumOk(f));
        EXPECT_EQ(get16(f, 2), f.size());
        EXPECT_EQ(get16(f, 4), 0x2345);
        EXPECT_EQ(get16(f, 6), (more ? 0x2000 : 0) | (i * 1448 / 8));
        EXPECT_EQ(f[20], 0x94) << "the options in every fragment";
      }
      data.insert(data.end(), f.begin() + static_cast<long>(fh), f.end());
    }
    EXPECT_EQ(data, Bytes(whole->begin() + static_cast<long>(h), whole->end()));
  }
}

TEST(Sockets, TheQueueOfABoundSocketIsReadFromTheKernelsTable) {
  const int fd = udpSocket(OTHER_PEER_ADDRESS, 0);
  ASSERT_GE(fd, 0);
  const uint16_t port = localPort(fd);
  EXPECT_EQ(queuedBytes(OTHER_PEER_ADDRESS, port), 0);
  const int sender = udpSocket(OTHER_PEER_ADDRESS, 0);
  ASSERT_TRUE(sendTo(sender, payloadOf(10), OTHER_PEER_ADDRESS, port));
  EXPECT_TRUE(waitUntil([&] { return queuedBytes(OTHER_PEER_ADDRESS, port) > 0; }));
  drain(fd);
  EXPECT_EQ(queuedBytes(OTHER_PEER_ADDRESS, port), 0);
  close(sender);
  close(fd);
  EXPECT_EQ(queuedBytes(OTHER_PEER_ADDRESS, port), -1);
}

TEST(Signals, EachSignalIsHandledOnTheThreadItWasSentTo) {
  CountedSignal usr1;
  ASSERT_TRUE(usr1.ok());
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  std::thread waiter([&] {
    pollfd p{wake[0], POLLIN, 0};
    while (poll(&p, 1, -1) != 1) {
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(usr1.deliver(waiter.native_handle())) << i;
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  waiter.join();
  close(wake[0]);
  close(wake[1]);
}

}  // namespace
