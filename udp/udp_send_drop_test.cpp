// Linked with -Wl,--wrap=sendto: the wrapper below makes chosen sends of flow sockets fail
// the way a full send buffer makes them fail, without waiting for one to fill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/relay_run.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"
#include "udp/flow_table.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

namespace {
std::atomic<int> g_failWith{0};  // the errno of the next flow send; 0: none
std::atomic<int> g_flowSendFlags{-1};
// The relay's calls come from the test's thread; the peers' echoes, from threads of their own,
// are left alone (and the flow table, which that thread alone touches, unread by them).
thread_local bool t_relayThread = false;
}  // namespace

extern "C" ssize_t __real_sendto(int fd, const void* data, size_t length, int flags,
                                 const sockaddr* to, socklen_t toLength);
extern "C" ssize_t __wrap_sendto(int fd, const void* data, size_t length, int flags,
                                 const sockaddr* to, socklen_t toLength) {
  const bool flowSocket = t_relayThread && newestFlow() != nullptr && fd == newestFlow()->socketFd;
  if (flowSocket) g_flowSendFlags = flags;
  if (flowSocket) {
    if (const int error = g_failWith.exchange(0)) {
      errno = error;
      return -1;
    }
  }
  return __real_sendto(fd, data, length, flags, to, toLength);
}

namespace {

using namespace kpxtest;

constexpr uint32_t APP = ip(10, 0, 0, 5);

// A send that the socket cannot take at once drops that datagram only: counted, and the
// flow, its socket and its source port go on. The relay never waits for room.
TEST(SendDrops, AFullSendBufferDropsTheDatagramAndKeepsTheFlow) {
  kpxlog::Capture capture;
  t_relayThread = true;
  TestRelayRun relay;
  relay.run.env = freshHost().env();
  ASSERT_TRUE(openRelayPoll(-1));
  Peer peer(PEER_ADDRESS, 0);
  auto forward = [&](size_t size) {
    Bytes packet = udpPacket(APP, 4000, PEER_ADDRESS, peer.port(), payloadOf(size));
    handleOutgoingUDP(packet.data(), unsigned(packet.size()));
  };
  forward(10);
  ASSERT_TRUE(peer.waitForReceived(1));
  const int socketFd = newestFlow()->socketFd;
  EXPECT_TRUE(g_flowSendFlags & MSG_DONTWAIT);
  EXPECT_TRUE(fcntl(socketFd, F_GETFL) & O_NONBLOCK);
  Counters{};

  for (int error : {EAGAIN, ENOBUFS}) {
    SCOPED_TRACE(strerror(error));
    g_failWith = error;
    forward(11);
    EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_SEND_DROPPED, error), 1u);
    EXPECT_EQ(relayLog.count(std::string("UDP-CTRL handleOutgoingUDP could not send a UDP at once, "
                                         "dropped: ") +
                             strerror(error)),
              1u);
    ASSERT_NE(newestFlow(), nullptr);
    EXPECT_EQ(newestFlow()->socketFd, socketFd);
  }
  forward(12);
  ASSERT_TRUE(peer.waitForReceived(2));
  const std::vector<sockaddr_in> senders = peer.senders();
  EXPECT_EQ(senders[0].sin_port, senders[1].sin_port) << "the same source port";
  EXPECT_EQ(flowCount(), 1);
  EXPECT_EQ(protectCalls, 1);

  // Any other failure is the flow's own: it is closed.
  g_failWith = EPERM;
  forward(13);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_SENDTO, EPERM), 1u);
  EXPECT_EQ(newestFlow(), nullptr);
}

}  // namespace
