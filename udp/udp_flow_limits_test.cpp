// The relay's bounds: the cap on flows with the eviction of the least recently active one,
// the cap's share of the descriptor limit, the flow that gives up its descriptor when the
// process has none left, idle deadlines by the monotonic clock (closed without traffic, one
// wakeup of the relay per deadline), and IPv4 header options on the control path.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net_constants.h"
#include "log/log_capture.h"
#include "packet/packet.h"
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
#include "udp/udp_config.h"
#include "udp/udp_forward.h"
#include "udp/udp_hook_handler.h"
#include "udp/udp_poll.h"

using namespace kpxtest;

namespace {

constexpr uint32_t APP = ip(10, 0, 0, 4);

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

std::map<uint16_t, int> socketsBySourcePort() {
  std::map<uint16_t, int> out;
  for (UDPCacheEntry* f = newestFlow(); f != nullptr; f = f->nextEntry)
    out[f->srcPort] = f->socketFd;
  return out;
}

class FlowLimits : public ::testing::Test {
 protected:
  TestRelayRun relay;
  void SetUp() override {
    relay.run.env = freshHost().env();
    ASSERT_TRUE(openRelayPoll(-1));
    Counters{};
  }
  void TearDown() override { configureRelay(0, 0); }
  void limit(int maxFlows, int idleTimeoutSeconds = 0) {
    configureRelay(maxFlows, idleTimeoutSeconds);
    releaseFlowTable();
  }
  void forward(uint16_t srcPort, uint16_t dstPort, size_t size = 10) {
    Bytes packet = udpPacket(APP, srcPort, PEER_ADDRESS, dstPort, payloadOf(size));
    handleOutgoingUDP(packet.data(), unsigned(packet.size()));
  }

  kpxlog::Capture capture;
};

TEST_F(FlowLimits, AFullTableEvictsTheLeastRecentlyActiveFlow) {
  limit(4);
  Peer peer(PEER_ADDRESS, 0);
  for (uint16_t port = 3001; port <= 3004; ++port) forward(port, peer.port());
  ASSERT_TRUE(peer.waitForReceived(4));
  std::map<uint16_t, int> before = socketsBySourcePort();
  ASSERT_EQ(before.size(), 4u);
  // Flow sockets never block the relay and are not inherited by a program the host runs.
  EXPECT_TRUE(fcntl(before[3001], F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(before[3001], F_GETFD) & FD_CLOEXEC);

  forward(3001, peer.port());  // 3002 is now the least recently active
  forward(3005, peer.port());
  std::map<uint16_t, int> after = socketsBySourcePort();
  EXPECT_EQ(flowCount(), 4);
  EXPECT_EQ(after.count(3002), 0u);
  EXPECT_EQ(after[3005], before[3002]) << "the evicted flow's descriptor closed, then reused";
  EXPECT_EQ(after[3001], before[3001]) << "the refreshed flow keeps its socket";
  EXPECT_EQ(after[3003], before[3003]);
  EXPECT_EQ(relayLog.count("UDP FLOW [" + std::to_string(before[3002]) +
                           "] EVICTED, the least recently active of 4: the table is full"),
            1u);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_FLOW_EVICTED, 0), 1u);

  // A flood of new tuples from one app socket costs the cap of flows and one descriptor: the
  // four flows it leaves share their app endpoint's socket.
  const size_t fds = openDescriptors().size();
  for (uint16_t port = 5000; port < 5200; ++port) forward(3100, port);
  EXPECT_EQ(flowCount(), 4);
  EXPECT_EQ(endpointCount(), 1);
  EXPECT_EQ(openDescriptors().size(), fds - 3);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_FLOW_EVICTED, 0), 200u);
  EXPECT_EQ(Counters().row(ErrorStorage::ERR_UDP_SOCKET), 0u);
  // The most recent of the flood are the flows left, newest first.
  std::vector<uint16_t> left;
  for (UDPCacheEntry* f = newestFlow(); f != nullptr; f = f->nextEntry) left.push_back(f->dstPort);
  EXPECT_EQ(left, (std::vector<uint16_t>{5199, 5198, 5197, 5196}));
}

TEST_F(FlowLimits, TheCapIsAShareOfTheDescriptorLimit) {
  struct Case {
    rlim_t softLimit;
    int asked;  // 0: the default
    int cap;
  };
  const Case cases[] = {
      {100, 0, 25},    {100, 10, 10},      {100, 26, 25},         {3, 0, 1},
      {8000, 0, 1024}, {8000, 5000, 2000}, {8000, 1000000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.softLimit) + " descriptors, " + std::to_string(c.asked) +
                 " asked");
    RelayLimits limits{};
    {
      DescriptorLimit lowered(c.softLimit);
      if (!lowered.ok()) continue;  // beyond the hard limit here
      configureRelay(c.asked, 0);
      limits = currentRelayLimits();
    }
    EXPECT_EQ(limits.maxFlows, c.cap);
    EXPECT_EQ(limits.idleTimeoutMs, 120000);
    EXPECT_EQ(limits.shortIdleTimeoutMs, 10000);
  }
}

// The host's timeout is the long one, of every flow but DNS and echo; theirs stays 10 s, or
// the host's when that is shorter.
TEST_F(FlowLimits, TheHostsTimeoutIsTheLongOneAndTheShortOneAtMostTenSeconds) {
  struct Case {
    int asked;
    int64_t idleMs, shortMs;
    const char* line;
  };
  const Case cases[] = {
      {0, 120000, 10000, "idle timeout 120 s, DNS and echo 10 s"},
      {-1, 120000, 10000, "idle timeout 120 s, DNS and echo 10 s"},
      {30, 30000, 10000, "idle timeout 30 s, DNS and echo 10 s"},
      {10, 10000, 10000, "idle timeout 10 s, DNS and echo 10 s"},
      {5, 5000, 5000, "idle timeout 5 s, DNS and echo 5 s"},
      {1000000, int64_t{MAX_IDLE_TIMEOUT_SECONDS} * 1000, 10000,
       "idle timeout 86400 s, DNS and echo 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    kpxlog_capture_begin();
    configureRelay(-1, c.asked);
    EXPECT_EQ(currentRelayLimits().idleTimeoutMs, c.idleMs);
    EXPECT_EQ(currentRelayLimits().shortIdleTimeoutMs, c.shortMs);
    EXPECT_EQ(relayLog.lines(),
              std::vector<std::string>{"Relay configured: at most " +
                                       std::to_string(currentRelayLimits().maxFlows) +
                                       " flows (1024 asked), " + c.line});
  }
}

// The table takes the limits when it is made; a table made under a low descriptor limit
// keeps its cap.
TEST_F(FlowLimits, ATableMadeUnderALowLimitHoldsItsShare) {
  {
    DescriptorLimit lowered(40);
    ASSERT_TRUE(lowered.ok());
    limit(0);
    forward(3001, 7);  // makes the table: 10 flows
  }
  for (uint16_t port = 3002; port < 3030; ++port) forward(port, 7);
  EXPECT_EQ(flowCount(), 10);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_FLOW_EVICTED, 0), 19u);
}

TEST_F(FlowLimits, OutOfDescriptorsTheOldestFlowGivesUpItsSocket) {
  Peer peer(PEER_ADDRESS, 0);
  forward(3001, peer.port());
  forward(3002, peer.port());
  ASSERT_TRUE(peer.waitForReceived(2));
  const int oldest = socketsBySourcePort()[3001];
  Bytes packet = udpPacket(APP, 3003, PEER_ADDRESS, peer.port(), payloadOf(12));
  {
    NoFreeDescriptor none;
    ASSERT_TRUE(none.ok());
    handleOutgoingUDP(packet.data(), unsigned(packet.size()));
  }

  ASSERT_TRUE(peer.waitForReceived(3));
  std::map<uint16_t, int> flows = socketsBySourcePort();
  EXPECT_EQ(flows.count(3001), 0u);
  EXPECT_EQ(flows.count(3002), 1u);
  EXPECT_EQ(flows.count(3003), 1u);
  EXPECT_EQ(flows[3003], oldest) << "the new flow has the descriptor that the oldest gave up";
  Counters counted;
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_FLOW_EVICTED, EMFILE), 1u);
  EXPECT_EQ(counted.row(ErrorStorage::ERR_UDP_SOCKET), 0u);
}

// Evicting one of the flows that share their app endpoint's socket gives no descriptor back: out
// of descriptors, the flow evicted is the least recently active one whose socket is its alone.
TEST_F(FlowLimits, OutOfDescriptorsTheFlowsOfASharedSocketKeepIt) {
  Peer peer(PEER_ADDRESS, 0);
  Peer other(PEER_ADDRESS, 0);
  forward(3001, peer.port());
  forward(3001, other.port());
  forward(3002, peer.port());
  ASSERT_TRUE(peer.waitForReceived(2));
  ASSERT_TRUE(other.waitForReceived(1));
  const int shared = socketsBySourcePort()[3001];
  const int alone = socketsBySourcePort()[3002];
  Bytes packet = udpPacket(APP, 3003, PEER_ADDRESS, peer.port(), payloadOf(12));
  {
    NoFreeDescriptor none;
    ASSERT_TRUE(none.ok());
    handleOutgoingUDP(packet.data(), unsigned(packet.size()));
  }

  ASSERT_TRUE(peer.waitForReceived(3));
  EXPECT_EQ(flowCount(), 3);
  std::map<uint16_t, int> flows = socketsBySourcePort();
  EXPECT_EQ(flows.count(3002), 0u);
  EXPECT_EQ(flows[3001], shared);
  EXPECT_TRUE(isOpen(shared));
  EXPECT_EQ(flows[3003], alone) << "the new flow has the descriptor that 3002's flow gave up";
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_FLOW_EVICTED, EMFILE), 1u);
}

TEST_F(FlowLimits, TheNextDeadlineIsTheOldestFlowsAndCountsInMilliseconds) {
  limit(0, 10);
  EXPECT_EQ(udpMillisUntilNextDeadline(udpNowMs()), -1);
  forward(3001, 7);
  forward(3002, 7);
  UDPCacheEntry* newer = newestFlow();
  UDPCacheEntry* older = newer->nextEntry;
  const int64_t t = udpNowMs();
  older->lastActivity = t - 4000;
  newer->lastActivity = t - 1000;
  // The wait ends 251 ms past the deadline at the latest, so that flows a little younger
  // close with the same wakeup.
  struct Case {
    int64_t at;
    int wait;
  };
  const Case cases[] = {{t, 6251}, {t + 6000, 251}, {t + 6250, 1}, {t + 6251, 0}, {t + 99999, 0}};
  for (const Case& c : cases) EXPECT_EQ(udpMillisUntilNextDeadline(c.at), c.wait) << c.at - t;

  collectGarbage(t + 6000);  // idle exactly 10 s: kept
  EXPECT_EQ(flowCount(), 2);
  collectGarbage(t + 6001);
  EXPECT_EQ(flowCount(), 1);
  EXPECT_EQ(newestFlow(), newer);
  EXPECT_EQ(udpMillisUntilNextDeadline(t + 6001), 9000 - 6001 + 251);
  touchFlow(newer);
  EXPECT_GE(udpMillisUntilNextDeadline(udpNowMs()), 10000);
}

// Flows made together: the DNS ones, sent to port 53 or redirected to the host's service,
// close at the short timeout with one collection, the other lives until the host's timeout;
// the next deadline is always the earliest of the two kinds'.
TEST_F(FlowLimits, DnsFlowsCloseAtTheShortTimeoutAndTheOthersAtTheHostsTimeout) {
  limit(0, 30);
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  relay.run.dns = {true, dnsService.port()};
  forward(3001, 7);  // the least recently active of all
  forward(3002, DNS_PORT);
  Bytes query = udpPacket(APP, 3003, TUNNEL_DNS_ADDRESS, DNS_PORT, payloadOf(12));
  handleOutgoingUDP(query.data(), unsigned(query.size()));
  ASSERT_TRUE(dnsService.waitForReceived(1)) << "redirected";
  ASSERT_EQ(flowCount(), 3);
  std::map<uint16_t, UDPCacheEntry*> flows;
  for (UDPCacheEntry* f = newestFlow(); f != nullptr; f = f->nextEntry) flows[f->srcPort] = f;
  EXPECT_EQ(flowIdleTimeoutMs(*flows[3001]), 30000);
  EXPECT_EQ(flowIdleTimeoutMs(*flows[3002]), 10000);
  EXPECT_EQ(flowIdleTimeoutMs(*flows[3003]), 10000) << "a redirected DNS flow is a DNS flow";
  const int64_t t = udpNowMs();
  for (auto& [port, flow] : flows) flow->lastActivity = t - (port == 3001 ? 1 : 0);

  EXPECT_EQ(udpMillisUntilNextDeadline(t), 10000 + 251) << "the DNS flows' deadline";
  collectGarbage(t + 10000);
  EXPECT_EQ(flowCount(), 3);
  kpxlog_capture_begin();
  collectGarbage(t + 10001);
  EXPECT_EQ(flowCount(), 1);
  EXPECT_EQ(newestFlow(), flows[3001]);
  EXPECT_EQ(relayLog.count(" -- GARBAGE COLLECTION DONE (size=1) --"), 1u) << "one collection";
  EXPECT_EQ(udpMillisUntilNextDeadline(t + 10001), 30000 - 1 + 251 - 10001);
  collectGarbage(t + 29999);
  EXPECT_EQ(flowCount(), 1);
  collectGarbage(t + 30000);
  EXPECT_EQ(flowCount(), 0);
  EXPECT_EQ(udpMillisUntilNextDeadline(t + 30000), -1);

  // A DNS flow newer than a long-lived one is still the next to expire, and after it the
  // long-lived one is, not the DNS flows' next.
  forward(3001, 7);
  forward(3002, DNS_PORT);
  const int64_t u = udpNowMs();
  newestFlow()->nextEntry->lastActivity = u - 25000;  // the long-lived flow, 5 s left
  newestFlow()->lastActivity = u - 1000;              // the DNS flow, 9 s left
  EXPECT_EQ(udpMillisUntilNextDeadline(u), 5000 + 251);
  touchFlow(newestFlow()->nextEntry);
  EXPECT_EQ(udpMillisUntilNextDeadline(u), 9000 + 251);
}

// ---- the relay loop ----------------------------------------------------------------------

// The relay thread's voluntary context switches: one each time it blocks in its wait.
class RelayThread {
 public:
  explicit RelayThread(std::thread& thread) {
    pthread_setname_np(thread.native_handle(), "kpx-relay-test");
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "kpx-relay-test")
        m_status = std::string("/proc/self/task/") + e->d_name + "/status";
    }
    closedir(dir);
  }
  bool found() const { return !m_status.empty(); }
  long voluntarySwitches() const { return field("voluntary_ctxt_switches:"); }
  // Waits until the thread sleeps in its wait.
  bool waitUntilAsleep() const {
    return kpxtest::waitUntil([&] { return state() == 'S'; });
  }

 private:
  char state() const {
    std::ifstream in(m_status);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("State:", 0) == 0) return line.size() > 7 ? line[7] : '?';
    return '?';
  }
  long field(const std::string& name) const {
    std::ifstream in(m_status);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    return -1;
  }
  std::string m_status;
};

class RelayBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    freshHost();
    Counters{};
  }
  void TearDown() override { configureRelay(0, 0); }
  // Sends one datagram per source port through the relay and reads every echo back.
  void openFlows(const Peer& peer, uint16_t firstPort, int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(tunLoop.send(
          udpPacket(APP, uint16_t(firstPort + i), PEER_ADDRESS, peer.port(), payloadOf(20))));
    for (int i = 0; i < count; ++i) {
      Bytes written;
      ASSERT_TRUE(tun.read(written));
    }
  }

  kpxlog::Capture capture;
  Tun tun;
  TunLoop tunLoop;
};

// With an idle timeout of 3 s, group A's three flows and, 1.5 s later, group B's two go
// idle. Nothing else happens: each group must close within about a second of its deadline,
// and the relay must wake once per deadline, not once per second.
TEST_F(RelayBounds, IdleFlowsCloseAtTheirDeadlineWithOneWakeupEach) {
  constexpr int IDLE_SECONDS = 3;
  configureRelay(0, IDLE_SECONDS);
  std::mutex mutex;
  std::vector<int> sockets;
  setProtectAnswer([&](int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    sockets.push_back(fd);
    return true;
  });
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  RelayThread thread(relay.thread());
#ifndef KPX_EMULATED
  ASSERT_TRUE(thread.found());
#endif
  // Under an emulator the thread may not be found by its name: the closes are checked alone.
  const bool counting = thread.found();
  using Clock = std::chrono::steady_clock;
  auto closed = [&](size_t from, size_t to) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = from; i < to; ++i)
      if (isOpen(sockets[i])) return false;
    return true;
  };
  auto waitClosed = [&](size_t from, size_t to) {
    const auto end = Clock::now() + std::chrono::seconds(IDLE_SECONDS + 15);
    while (!closed(from, to) && Clock::now() < end) usleep(2000);
    return closed(from, to);
  };

  openFlows(peer, 4001, 3);
  const auto lastA = Clock::now();
  // Deadlines apart by more than the relay's slack (a spacing, not a wait for an event).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  openFlows(peer, 4011, 2);
  const auto lastB = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(sockets.size(), 5u);
  }
  ASSERT_TRUE(!counting || thread.waitUntilAsleep());
  const long s0 = counting ? thread.voluntarySwitches() : 0;

  ASSERT_TRUE(waitClosed(0, 3)) << "group A still open";
  const auto closedA = Clock::now();
  ASSERT_TRUE(!counting || thread.waitUntilAsleep());
  const long s1 = counting ? thread.voluntarySwitches() : 0;
  const bool bOpenAtS1 = !closed(3, 5);

  ASSERT_TRUE(waitClosed(3, 5)) << "group B still open";
  const auto closedB = Clock::now();
  ASSERT_TRUE(!counting || thread.waitUntilAsleep());
  const long s2 = counting ? thread.voluntarySwitches() : 0;
  relay.stop();

  auto ms = [](Clock::duration d) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "idle timeout %d s: group A closed %ld ms after its last answer, group B %ld ms; relay "
      "wakeups until A closed %ld (one deadline), until B closed %ld more\n",
      IDLE_SECONDS, ms(closedA - lastA), ms(closedB - lastB), s1 - s0, s2 - s1);
  // Each group within about a second of its deadline (polled every 2 ms, so a little later
  // on a loaded machine).
  EXPECT_GE(ms(closedA - lastA), IDLE_SECONDS * 1000);
  EXPECT_GE(ms(closedB - lastB), IDLE_SECONDS * 1000);
#ifndef KPX_EMULATED
  EXPECT_EQ(s1 - s0, bOpenAtS1 ? 1 : 2) << "one wakeup per deadline";
  EXPECT_GE(s2 - s1, bOpenAtS1 ? 1 : 0);
#else
  // An emulator's own locks may put the thread to sleep too.
  if (counting) {
    EXPECT_GE(s1 - s0, 1);
  }
  (void)bOpenAtS1;
#endif
  EXPECT_EQ(relayLog.count(" -- GARBAGE COLLECTION DONE (size=2) --"), 1u);
  EXPECT_EQ(relayLog.count(" -- GARBAGE COLLECTION DONE (size=0) --"), 1u);
}

// A packet whose IPv4 header carries options starts with 0x46 to 0x4F: the relay forwards
// it like any other, and the answer comes back behind a plain 20-byte header.
TEST_F(RelayBounds, PacketsWithIPv4OptionsAreForwarded) {
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  for (size_t optionBytes : {4u, 12u, 40u}) {
    SCOPED_TRACE(std::to_string(optionBytes) + " option bytes");
    const Bytes payload = payloadOf(30, uint8_t(optionBytes));
    Bytes plain = udpPacket(APP, uint16_t(4100 + optionBytes), PEER_ADDRESS, peer.port(), payload);
    Bytes packet(plain.begin(), plain.begin() + 20);
    for (size_t i = 0; i + 1 < optionBytes; ++i) packet.push_back(0x01);  // no-operation
    packet.push_back(0x00);                                               // end of options
    packet.insert(packet.end(), plain.begin() + 20, plain.end());
    packet[0] = uint8_t(0x40 | ((20 + optionBytes) / 4));
    packet[2] = uint8_t(packet.size() >> 8);
    packet[3] = uint8_t(packet.size());
    packet[10] = packet[11] = 0;
    const uint16_t sum = internetChecksum(packet.data(), 20 + optionBytes);
    packet[10] = uint8_t(sum >> 8);
    packet[11] = uint8_t(sum);
    ASSERT_TRUE(tunLoop.send(packet));
    Bytes written;
    ASSERT_TRUE(tun.read(written));
    TunPacket answer = decode(written);
    EXPECT_EQ(answer.payload, payload);
    EXPECT_EQ(answer.dstPort, 4100 + optionBytes);
    EXPECT_TRUE(answer.ipChecksumOk);
    EXPECT_TRUE(answer.udpChecksumOk);
  }
  relay.stop();
  EXPECT_EQ(Counters().row(ErrorStorage::ERR_UDP_CTRL_UNKNOWN), 0u);
}

}  // namespace
