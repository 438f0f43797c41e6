// Both loops at once, as the host runs them: the TUN loop on one thread reading a datagram
// socket pair that stands in for the TUN device, the relay on another, the TUN loop's
// hand-offs reaching the relay's control socket and the relay's answers written into the
// same TUN descriptor. Faults, floods, signals, counter pulls and start/stop cycles, each
// bounded in count and time. Runs in a private network namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/heap.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/signals.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"
#include "tun/tun_handler.h"
#include "udp/flow_table.h"
#include "udp/udp_hook_handler.h"

extern "C" void JNICALL Java_com_kestrin_kpx_ErrorStorage_updateNativeCounters(JNIEnv*, jobject,
                                                                               jintArray);

namespace {

using namespace kpxtest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t APP = TUN_LOCAL_ADDRESS;  // applications send from the TUN's own address

Bytes tcpSyn(uint16_t srcPort) {
  return tcpPacket({APP, srcPort}, {PEER_ADDRESS, 443});
}

// An application's SYN goes in and comes out redirected: everything the TUN loop read
// before it has been handled.
bool syncTunLoop(Tun& tun, uint16_t srcPort = 50000) {
  if (!tun.write(tcpSyn(srcPort))) return false;
  return tun.readUntil([&](const Bytes& p) {
    return p.size() == 40 && p[9] == 6 && get16(p, 20) == srcPort && get16(p, 22) == TCP_PROXY_PORT;
  });
}

// An application's datagram goes in through the TUN loop and the relay to the echoing peer,
// and its answer comes back into the TUN device: every control datagram queued before it
// has been handled.
bool roundTrip(Tun& tun, uint16_t peerPort, uint16_t srcPort, uint8_t seed = 7) {
  const Bytes payload = payloadOf(40, seed);
  if (!tun.write(udpPacket(APP, srcPort, PEER_ADDRESS, peerPort, payload))) return false;
  return tun.readUntil([&](const Bytes& p) {
    const TunPacket t = decode(p);
    return t.protocol == 17 && t.dstPort == srcPort && t.payload == payload && t.udpChecksumOk;
  });
}

// An echoing peer that keeps no record, so that it holds no more heap after a thousand
// datagrams than after one.
class EchoPeer {
 public:
  EchoPeer() : m_fd(udpSocket(PEER_ADDRESS, 0)) {
    if (m_fd < 0) std::abort();
    m_thread = std::thread([this] {
      unsigned char buffer[2048];
      while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) sendto(m_fd, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~EchoPeer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t port() const { return localPort(m_fd); }

 private:
  int m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

int localSender() {
  return udpSocket(LOOPBACK_ADDRESS, 0);
}

class BothLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    freshHost();
    Counters{};
  }
  void TearDown() override { setProtectAnswer(nullptr); }

  kpxlog::Capture capture;
  Tun tun;
};

// Java pulls the counters from three threads while both loops count: every failure lands
// in exactly one pull.
TEST_F(BothLoops, CountersPulledWhileBothLoopsCountAddUpExactly) {
  constexpr int kBatches = 20;
  constexpr int kPerBatch = 50;
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  TunLoopThread tunLoop(tun);

  std::atomic<bool> done{false};
  struct Puller {
    kpxtest::FakeJvm jvm;
    std::vector<uint64_t> sums = std::vector<uint64_t>(ErrorStorage::kCounters);
    int pulls = 0;
  };
  std::vector<Puller> pullers(3);
  std::vector<std::thread> threads;
  for (Puller& p : pullers) {
    threads.emplace_back([&p, &done] {
      p.jvm.intArrayLength = ErrorStorage::kCounters;
      const auto array = reinterpret_cast<jintArray>(p.jvm.localString("counters"));
      while (!done.load()) {
        Java_com_kestrin_kpx_ErrorStorage_updateNativeCounters(p.jvm.env(), nullptr, array);
        for (int i = 0; i < ErrorStorage::kCounters; ++i)
          p.sums[i] += static_cast<uint32_t>(p.jvm.intArray[i]);
        ++p.pulls;
      }
    });
  }
  Bytes invalid = tcpSyn(40000);
  invalid[30] ^= 0x01;  // the TCP checksum no longer holds
  const int sender = localSender();
  // Each batch is handled whole before the next, so the control socket never fills: the
  // FLUSH behind it on the control socket has been taken, the round trip behind it in the
  // tunnel has come back.
  const bool allSent = [&] {
    for (int batch = 0; batch < kBatches; ++batch) {
      for (int i = 0; i < kPerBatch; ++i)
        if (!tun.write(invalid) || !sendTo(sender, {0x02}, TUN_LOCAL_ADDRESS, UDP_CTRL_PORT))
          return false;
      if (!sendTo(sender, {0x01}, TUN_LOCAL_ADDRESS, UDP_CTRL_PORT) ||
          !waitUntil([&] { return relayLog.count("[UDP CTRL] -> FLUSH") == size_t(batch + 1); }))
        return false;
      if (!syncTunLoop(tun) || !roundTrip(tun, peer.port(), 3000)) return false;
    }
    return true;
  }();
  close(sender);
  done = true;
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(allSent);
  const Counters last;
  std::vector<uint64_t> total(ErrorStorage::kCounters);
  for (int i = 0; i < ErrorStorage::kCounters; ++i) {
    total[i] = last.cells[i];
    for (const Puller& p : pullers) total[i] += p.sums[i];
  }
  for (const Puller& p : pullers) EXPECT_GT(p.pulls, 0);
  const auto cell = [](ErrorStorage::ErrorType type, int detail) { return type * 256 + detail; };
  const uint64_t n = kBatches * kPerBatch;
  EXPECT_EQ(total[cell(ErrorStorage::ERR_INVALID_PACKET, 0)], n);
  EXPECT_EQ(total[cell(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, 2)] +
                total[cell(ErrorStorage::ERR_UDP_CTRL_OVERFLOW, 0)],
            n);
  uint64_t others = 0;
  for (int i = 0; i < ErrorStorage::kCounters; ++i)
    if (i != cell(ErrorStorage::ERR_INVALID_PACKET, 0) &&
        i != cell(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, 2) &&
        i != cell(ErrorStorage::ERR_UDP_CTRL_OVERFLOW, 0))
      others += total[i];
  EXPECT_EQ(others, 0u);
}

// With nothing bound to the control port, the kernel refuses the hand-offs: the TUN loop
// counts what its sends report and goes on, and the relay started later gets the traffic.
TEST_F(BothLoops, TheRelayNotRunningCostsCountedHandOffsOnly) {
  constexpr int kDatagrams = 20;
  Peer peer(PEER_ADDRESS, 0);
  TunLoopThread tunLoop(tun);
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(tun.write(udpPacket(APP, 3100, PEER_ADDRESS, peer.port(), payloadOf(20))));
    ASSERT_TRUE(syncTunLoop(tun));  // alive, and TCP still goes through
  }
  Counters refused;
  EXPECT_GE(refused.at(ErrorStorage::ERR_TUN_UDP_SEND, ECONNREFUSED), 1u);
  EXPECT_LE(refused.at(ErrorStorage::ERR_TUN_UDP_SEND, ECONNREFUSED), unsigned(kDatagrams));
  EXPECT_EQ(refused.row(ErrorStorage::ERR_TUN_UDP_SEND),
            refused.at(ErrorStorage::ERR_TUN_UDP_SEND, ECONNREFUSED));
  uint32_t all = 0;
  for (unsigned int c : refused.cells) all += c;
  EXPECT_EQ(all, refused.row(ErrorStorage::ERR_TUN_UDP_SEND));
  EXPECT_EQ(peer.received(), 0u);

  Relay relay(tun.tunFd());
  // The first send after the relay came up still reports the last refusal; the datagram at
  // hand goes out all the same.
  EXPECT_TRUE(roundTrip(tun, peer.port(), 3101));
  EXPECT_TRUE(roundTrip(tun, peer.port(), 3101));
  tunLoop.stop();
  relay.stop();
  EXPECT_TRUE(host().thrown.empty());
  EXPECT_EQ(relayLog.count("Going Down"), 1u);
}

// One datagram while no relay listens leaves the kernel's refusal pending on the TUN loop's
// socket. The first datagram once the relay is up meets that refusal and still goes out; the
// refusal counts the one datagram that was lost.
TEST_F(BothLoops, TheFirstDatagramAfterTheRelayComesUpGoesOut) {
  Peer peer(PEER_ADDRESS, 0);
  TunLoopThread tunLoop(tun);
  ASSERT_TRUE(tun.write(udpPacket(APP, 3200, PEER_ADDRESS, peer.port(), payloadOf(20))));
  ASSERT_TRUE(syncTunLoop(tun));
  Relay relay(tun.tunFd());
  EXPECT_TRUE(roundTrip(tun, peer.port(), 3201));
  tunLoop.stop();
  relay.stop();
  Counters counted;
  EXPECT_EQ(counted.at(ErrorStorage::ERR_TUN_UDP_SEND, ECONNREFUSED), 1u);
  size_t refusalLines = 0;
  for (const kpxlog::Line& l : kpxlog::captured("[NDK] TunPacketHandler"))
    refusalLines += l.text == "Couldn't sent UDP packet!";
  EXPECT_EQ(refusalLines, 1u);
}

// Signals land on both loop threads while traffic flows through both; with or without
// SA_RESTART, the waits come back, nothing is counted and nothing is lost. Each signal is
// handled before the next is sent.
TEST_F(BothLoops, SignalsInterruptingBothLoopsCountNothing) {
  for (int flags : {0, SA_RESTART}) {
    SCOPED_TRACE(flags == 0 ? "without SA_RESTART" : "with SA_RESTART");
    kpxlog_capture_begin();
    {
      CountedSignal usr1(flags);
      ASSERT_TRUE(usr1.ok());
      Peer peer(PEER_ADDRESS, 0);
      Relay relay(tun.tunFd());
      TunLoopThread tunLoop(tun);
      for (int i = 0; i < 30; ++i) {
        for (int k = 0; k < 3; ++k) {
          ASSERT_TRUE(usr1.deliver(tunLoop.thread().native_handle()));
          ASSERT_TRUE(usr1.deliver(relay.thread().native_handle()));
        }
        ASSERT_TRUE(roundTrip(tun, peer.port(), 3200, uint8_t(i)));
        ASSERT_TRUE(syncTunLoop(tun, uint16_t(50000 + i)));
      }
      EXPECT_EQ(peer.received(), 30u);
    }
    const Counters counted;
    for (unsigned int c : counted.cells) ASSERT_EQ(c, 0u);
    for (const kpxlog::Line& line : kpxlog::captured())
      EXPECT_EQ(line.text.find("has failed"), std::string::npos) << line.text;
    EXPECT_TRUE(host().thrown.empty());
  }
}

// Whether sockets tell their drop counts (SO_RXQ_OVFL); an emulator may not pass it on.
bool dropCountsAvailable() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  const bool available = setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
  close(fd);
  return available;
}

// A UDP socket on the peer's address that counts what it receives and, through
// SO_RXQ_OVFL, what the kernel dropped on it.
class CountingSink {
 public:
  CountingSink() : m_fd(udpSocket(PEER_ADDRESS, 0)) {
    const int on = 1;
    if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) std::abort();
    m_thread = std::thread([this] { run(); });
  }
  ~CountingSink() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t port() const { return localPort(m_fd); }
  uint32_t received() const { return m_received; }
  uint32_t dropped() const { return m_dropped; }
  // A datagram of the test's own, received after everything else, carries the final drop
  // count; it is not counted as received. It is sent once the sink has read what waits, so
  // that a receive queue still full of the flood cannot drop it: whatever was sent to the
  // sink before the call is in that queue or dropped by then.
  bool flush() {
    const bool drained = waitUntil([this] {
      pollfd waiting{m_fd, POLLIN, 0};
      return poll(&waiting, 1, 0) == 0;
    });
    if (!drained) return false;
    const int fd = localSender();
    const bool sent = sendTo(fd, {'E', 'N', 'D'}, PEER_ADDRESS, port());
    close(fd);
    return sent && waitUntil([this] { return m_ended.load(); });
  }

 private:
  void run() {
    unsigned char buffer[2048];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint32_t))];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      iovec data{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(m_fd, &message, MSG_DONTWAIT);
      if (n < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
        uint32_t dropped;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        m_dropped = dropped;
      }
      if (n == 3 && std::memcmp(buffer, "END", 3) == 0)
        m_ended = true;
      else
        ++m_received;
    }
  }

  int m_fd;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_ended{false};
  std::atomic<uint32_t> m_received{0};
  std::atomic<uint32_t> m_dropped{0};
  std::thread m_thread;
};

// An application floods the tunnel with datagrams of one flow while the relay is held up
// in the protection of that flow's socket: the link to the relay fills up. Each datagram
// reaches the sink, is dropped by the kernel on the sink, or is counted by the TUN loop as
// refused by the full link; afterwards both loops carry traffic as before.
TEST_F(BothLoops, AFloodFillsTheLinkAndEveryDatagramIsAccounted) {
  constexpr uint32_t kFlood = 3000;
  if (!dropCountsAvailable())
    GTEST_SKIP() << "no SO_RXQ_OVFL here (qemu-user lacks it): the sink's drops cannot be counted";
  CountingSink sink;
  Peer peer(PEER_ADDRESS, 0);
  std::atomic<bool> release{false};
  setProtectAnswer([&](int) {
    waitUntil([&] { return release.load(); }, 3 * kWaitMs);
    return true;
  });
  Relay relay(tun.tunFd());
  TunLoopThread tunLoop(tun);
  const Bytes datagram = udpPacket(APP, 3300, PEER_ADDRESS, sink.port(), payloadOf(100));
  ASSERT_TRUE(tun.write(datagram));
  ASSERT_TRUE(waitUntil([] { return protectCalls.load() == 1; }));
  for (uint32_t i = 1; i < kFlood; ++i) ASSERT_TRUE(tun.write(datagram));
  ASSERT_TRUE(syncTunLoop(tun));  // every datagram has been handed off
  release = true;
  // Once the link's queue is empty the relay has read all it kept, and the round trip
  // finds room there.
  EXPECT_TRUE(waitUntil([] {
    pollfd waiting{udpLinkRelayFd(), POLLIN, 0};
    return poll(&waiting, 1, 0) == 0;
  }));
  ASSERT_TRUE(roundTrip(tun, peer.port(), 3301));
  ASSERT_TRUE(sink.flush());

  const Counters counted;
  const uint32_t overflow = counted.at(ErrorStorage::ERR_TUN_UDP_SEND, EAGAIN);
  EXPECT_GT(overflow, 0u);
  EXPECT_EQ(sink.received() + sink.dropped() + overflow, kFlood)
      << sink.received() << " received, " << sink.dropped() << " dropped by the sink";
  EXPECT_EQ(counted.row(ErrorStorage::ERR_TUN_UDP_SEND), overflow);
  uint32_t all = 0;
  for (unsigned int c : counted.cells) all += c;
  EXPECT_EQ(all, overflow) << "nothing else is counted";
  // Every refusal is counted; its line is written a few times a second at most.
  size_t refusalLines = 0;
  for (const kpxlog::Line& l : kpxlog::captured("[NDK] TunPacketHandler"))
    refusalLines += l.text == "Couldn't sent UDP packet!";
  EXPECT_GE(refusalLines, 1u);
  EXPECT_LT(refusalLines, overflow);

  std::printf(
      "%u datagrams: %u received by the sink, %u dropped there, %u refused by the full link "
      "(%zu log lines)\n",
      kFlood, sink.received(), sink.dropped(), overflow, refusalLines);
  ASSERT_TRUE(roundTrip(tun, peer.port(), 3302));
  ASSERT_TRUE(syncTunLoop(tun, 50001));
  tunLoop.stop();
  relay.stop();
  EXPECT_TRUE(host().thrown.empty());
}

// Each cycle starts both loops, carries one datagram through both and one TCP packet
// through the TUN loop, and stops both. After a warm-up, a thousand cycles leave the
// process with the same descriptors and no more heap.
TEST_F(BothLoops, AThousandStartStopCyclesLeaveNoDescriptorOrHeapBehind) {
  kpxlog_capture_end();  // kept lines would grow the heap
  EchoPeer peer;
  const auto cycle = [&](int i) {
    Relay relay(tun.tunFd(), false, 0, false);
    // Without the log, the relay's control socket in the namespace's table says it is up:
    // from then on the hand-offs wait in its queue.
    ASSERT_TRUE(waitUntil([] { return queuedBytes(TUN_LOCAL_ADDRESS, UDP_CTRL_PORT) >= 0; }))
        << "cycle " << i;
    TunLoopThread tunLoop(tun);
    ASSERT_TRUE(roundTrip(tun, peer.port(), uint16_t(3400 + i % 100), uint8_t(i))) << "cycle " << i;
    ASSERT_TRUE(syncTunLoop(tun, uint16_t(50000 + i % 1000)));
    tunLoop.stop();
    relay.stop();
    for (Bytes left; tun.read(left, 0);) {
    }
  };
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  Counters{};
  const std::vector<int> fds = openDescriptors();
  const size_t heap = heapInUse();
  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(openDescriptors(), fds);
  const size_t after = heapInUse();
  EXPECT_LT(after, heap + 16384) << heap << " bytes before, " << after << " after";
  EXPECT_TRUE(host().thrown.empty());
  EXPECT_EQ(g_udpRuns.live.load(), nullptr);
  std::printf("1000 cycles of both loops in %.1f s; heap %zu -> %zu bytes\n", seconds, heap, after);
}

}  // namespace
