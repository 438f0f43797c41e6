// Linked with -Wl,--wrap=bind, so that a test can ask for a stop at the moment the relay
// binds its control socket, or know that it has come that far.
#include "udp/udp_hook_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/net_constants.h"
#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/heap.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/random_stops.h"
#include "tests/support/signals.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "udp/flow_table.h"
#include "udp/udp_forward.h"

namespace {
std::atomic<bool> g_stopAtControlBind{false};
std::atomic<bool> g_controlBindReached{false};
}  // namespace

extern "C" int __real_bind(int fd, const sockaddr* address, socklen_t length);
extern "C" int __wrap_bind(int fd, const sockaddr* address, socklen_t length) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  const bool control = in->sin_family == AF_INET && ntohs(in->sin_port) == UDP_CTRL_PORT;
  if (control) g_controlBindReached = true;
  if (control && g_stopAtControlBind.exchange(false)) stopHandling();
  return __real_bind(fd, address, length);
}

namespace {

using namespace kpxtest;

constexpr uint32_t APP = ip(10, 0, 0, 3);

// Position of the first line equal to text at or after from; npos when there is none.
size_t lineAt(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  auto it = std::find(lines.begin() + std::min(from, lines.size()), lines.end(), text);
  return it == lines.end() ? std::string::npos : size_t(it - lines.begin());
}

class RelayLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    freshHost();
    Counters{};
  }

  Bytes packet(uint16_t srcPort, uint16_t dstPort, const Bytes& payload,
               uint32_t dst = PEER_ADDRESS) {
    return udpPacket(APP, srcPort, dst, dstPort, payload);
  }
  // Sends one datagram of a new or known flow through the relay and reads its echo.
  void roundTrip(const Peer& peer, uint16_t srcPort, size_t size = 50) {
    const Bytes payload = payloadOf(size, uint8_t(srcPort));
    ASSERT_TRUE(tunLoop.send(packet(srcPort, peer.port(), payload)));
    Bytes written;
    ASSERT_TRUE(tun.read(written));
    TunPacket answer = decode(written);
    EXPECT_EQ(answer.dstPort, srcPort);
    EXPECT_EQ(answer.payload, payload);
    EXPECT_TRUE(answer.udpChecksumOk);
  }
  // From one socket of this process, open until the test ends, as a host keeps its own: the
  // relay takes a FLUSH only from a socket of its process that is still open.
  void sendControl(const Bytes& datagram) {
    if (controlSender < 0) controlSender = udpSocket(LOOPBACK_ADDRESS, 0);
    ASSERT_TRUE(sendTo(controlSender, datagram, TUN_LOCAL_ADDRESS, UDP_CTRL_PORT));
  }
  void TearDown() override {
    if (controlSender >= 0) close(controlSender);
  }

  int controlSender = -1;

  kpxlog::Capture capture;
  Tun tun;
  TunLoop tunLoop;
};

TEST_F(RelayLoop, ExitWhileWaitingEndsInOrderAndClosesEverySocket) {
  Peer peer(PEER_ADDRESS, 0);
  const std::vector<int> before = openDescriptors();
  {
    Relay relay(tun.tunFd());
    roundTrip(peer, 2001);
    roundTrip(peer, 2002);
    usleep(50000);  // the relay waits again
    relay.stop();
  }
  const std::vector<std::string> lines = relayLog.lines();
  const size_t exitLine = lineAt(lines, "[UDP CTRL] -> EXIT");
  ASSERT_NE(exitLine, std::string::npos);
  EXPECT_EQ(lines[exitLine + 1], "Signaled to stop, going down gracefully..");
  EXPECT_EQ(lines[exitLine + 2], "Closing resources..");
  EXPECT_EQ(lines[exitLine + 3], "Closing all remote UDP sockets:");
  EXPECT_EQ(lines[exitLine + 4].rfind("    [", 0), 0u);
  EXPECT_EQ(lines[exitLine + 5].rfind("    [", 0), 0u);
  EXPECT_EQ(lines[exitLine + 6], "Going Down");
  EXPECT_EQ(lines.size(), exitLine + 7);
  EXPECT_EQ(openDescriptors(), before);
  // The run's flows went with it.
  EXPECT_EQ(g_udpRuns.live.load(), nullptr);
}

TEST_F(RelayLoop, AStopBeforeStartIsForgotten) {
  stopHandling();
  Relay relay(tun.tunFd());
  sendControl({0x44});
  ASSERT_TRUE(relayLog.waitFor("[UDP-CTRL] -> UNKNOWN CTRL MESSAGE: 0x44"));
  EXPECT_EQ(relayLog.count("Going Down"), 0u);
  relay.stop();
  EXPECT_EQ(relayLog.count("Going Down"), 1u);
}

TEST_F(RelayLoop, AStopWhileTheRelayStartsEndsThatRun) {
  g_stopAtControlBind = true;
  Relay relay(tun.tunFd(), false, 0, false);
  EXPECT_TRUE(relayLog.waitFor("Going Down"));
  relay.stop();
  EXPECT_FALSE(g_stopAtControlBind);
  EXPECT_EQ(relayLog.lines(),
            (std::vector<std::string>{"Going Up", "Closing resources..",
                                      "Closing all remote UDP sockets:", "Going Down"}));
}

// Neither an empty datagram nor EXIT on the open control socket ends the relay: only
// stopHandling does.
TEST_F(RelayLoop, EmptyDatagramsAndExitOnTheControlSocketAreCountedAndTheRelayGoesOn) {
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  sendControl({});
  sendControl({0x00});
  sendControl({0x00, 0x45});
  sendControl({0x33});  // taken after the others: one socket, one queue
  ASSERT_TRUE(relayLog.waitFor("[UDP-CTRL] -> UNKNOWN CTRL MESSAGE: 0x33"));
  EXPECT_EQ(relayLog.count("[UDP-CTRL] -> EMPTY CTRL MESSAGE"), 1u);
  size_t exits = 0;
  for (const std::string& line : relayLog.lines())
    exits += line.rfind("[UDP-CTRL] -> EXIT FROM FOREIGN SENDER 127.0.0.1:", 0) == 0;
  EXPECT_EQ(exits, 2u);
  roundTrip(peer, 2004);  // still forwarding
  EXPECT_EQ(relayLog.count("Going Down"), 0u);
  EXPECT_EQ(relayLog.count("[UDP CTRL] -> EXIT"), 0u);
  Counters counted;
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, 0), 1u);
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0), 2u);
  EXPECT_EQ(counted.row(ErrorStorage::ERR_UDP_CTRL_RECV), 0u);
  relay.stop();
  EXPECT_EQ(relayLog.count("Going Down"), 1u);
}

TEST_F(RelayLoop, UnknownMessagesAreCountedAndTheLoopGoesOn) {
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  Bytes shortHeader = packet(2003, peer.port(), payloadOf(10));
  shortHeader[0] = 0x44;  // a header length below 20 bytes is no IPv4 header
  ASSERT_TRUE(tunLoop.send(shortHeader));
  sendControl({0x02, 0x00});
  // The link and the control socket are two queues: either may be read first.
  ASSERT_TRUE(relayLog.waitFor("[UDP-CTRL] -> UNKNOWN CTRL MESSAGE: 0x2"));
  ASSERT_TRUE(relayLog.waitFor("[UDP-CTRL] -> UNKNOWN CTRL MESSAGE: 0x44"));
  EXPECT_EQ(relayLog.count("[UDP-CTRL] -> UNKNOWN CTRL MESSAGE: 0x44"), 1u);
  roundTrip(peer, 2003);
  Counters counted;
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, 0x44), 1u);
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, 0x02), 1u);
  EXPECT_EQ(peer.received(), 1u);
}

TEST_F(RelayLoop, FlushClosesEveryFlowAndOldTuplesStartAfresh) {
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  for (uint16_t port : {2011, 2012, 2013}) roundTrip(peer, port);
  const uint16_t oldPort = ntohs(peer.senders()[0].sin_port);
  sendControl({0x01, 0x45});  // FLUSH from any local sender; the rest is ignored
  ASSERT_TRUE(relayLog.waitFor("[UDP CTRL] -> FLUSH"));
  roundTrip(peer, 2011);
  const std::vector<std::string> lines = relayLog.lines();
  const size_t flush = lineAt(lines, "[UDP CTRL] -> FLUSH");
  ASSERT_EQ(lines.size(), flush + 5);
  ASSERT_EQ(lines[flush + 1], "Closing all remote UDP sockets:");
  for (int i = 2; i <= 4; ++i)
    EXPECT_EQ(lines[flush + i].rfind("    [", 0), 0u) << lines[flush + i];
  EXPECT_NE(ntohs(peer.senders().back().sin_port), oldPort);
  EXPECT_EQ(protectCalls, 4);
}

// While the relay is held (a new flow's protection waits), a burst of datagrams of two
// flows, interleaved, queues on the control socket; it then goes out in batches. Each peer
// gets its flow's datagrams whole and in order, and every echo reaches the TUN device, in
// order within each flow.
TEST_F(RelayLoop, AQueuedBurstOfTwoFlowsLeavesInOrderAndEveryAnswerComesBack) {
  std::mutex mutex;
  std::vector<Bytes> got[2];
  auto recorder = [&](int flow) {
    return [&, flow](const Bytes& query) {
      std::lock_guard<std::mutex> lock(mutex);
      got[flow].push_back(query);
      return query;
    };
  };
  Peer first(PEER_ADDRESS, 0, recorder(0)), second(PEER_ADDRESS, 0, recorder(1));
  Peer* peers[2] = {&first, &second};
  const uint16_t ports[2] = {3001, 3002};
  Relay relay(tun.tunFd());
  for (int f = 0; f < 2; ++f) roundTrip(*peers[f], ports[f]);
  {
    std::lock_guard<std::mutex> lock(mutex);
    got[0].clear();
    got[1].clear();
  }
  std::atomic<bool> held{false}, release{false};
  setProtectAnswer([&](int) {
    held = true;
    waitForFlag(release);
    return true;
  });
  Peer holder(PEER_ADDRESS, 0);
  ASSERT_TRUE(tunLoop.send(packet(3003, holder.port(), payloadOf(10, 1))));
  ASSERT_TRUE(waitForFlag(held));
  constexpr int kBurst = 30;
  std::vector<Bytes> sent[2];
  for (int i = 0; i < kBurst; ++i) {
    const int f = i % 3 == 2 ? 1 : 0;
    sent[f].push_back(payloadOf(20 + size_t(i) * 37, uint8_t(i)));
    ASSERT_TRUE(tunLoop.send(packet(ports[f], peers[f]->port(), sent[f].back())));
  }
  release = true;
  std::vector<Bytes> answers[2];
  for (int n = 0; n < kBurst + 1; ++n) {
    Bytes written;
    ASSERT_TRUE(tun.read(written)) << n << " answers came";
    const TunPacket answer = decode(written);
    EXPECT_TRUE(answer.udpChecksumOk);
    for (int f = 0; f < 2; ++f)
      if (answer.dstPort == ports[f]) answers[f].push_back(answer.payload);
  }
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(answers[f], sent[f]) << "flow " << f;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(got[f], sent[f]) << "flow " << f;
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(RelayLoop, ASecondRunAfterTheFirstReturnedStartsEmpty) {
  Peer peer(PEER_ADDRESS, 0);
  {
    Relay relay(tun.tunFd());
    roundTrip(peer, 2021);
  }
  EXPECT_EQ(g_udpRuns.live.load(), nullptr);
  kpxlog_capture_begin();
  Relay relay(tun.tunFd());
  roundTrip(peer, 2021);
  EXPECT_EQ(protectCalls, 2);  // a new flow with a new socket
  relay.stop();
  EXPECT_EQ(relayLog.count("    [" + std::to_string(-1) + "]"), 0u);
  EXPECT_EQ(relayLog.count("Going Down"), 1u);
}

TEST_F(RelayLoop, BindFailureRaisesAndLeavesNothingOpen) {
  int holder = udpSocket(TUN_LOCAL_ADDRESS, UDP_CTRL_PORT);
  ASSERT_GE(holder, 0);
  const std::vector<int> before = openDescriptors();
  startHandling(host().env(), tun.tunFd(), false, 0);
  EXPECT_EQ(relayLog.lines(),
            std::vector<std::string>{std::string("bind failed: ") + strerror(EADDRINUSE)});
  Counters counted;
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_CTRL_BIND, 0), 1u);
  EXPECT_EQ(counted.row(ErrorStorage::ERR_UDP_CTRL_BIND), 1u);
  ASSERT_EQ(host().thrown.size(), 1u);
  EXPECT_EQ(host().thrown[0].cls, "java/net/SocketException");
  EXPECT_EQ(host().thrown[0].message, "UDP control socket bind has failed");
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(g_udpRuns.slot.live());
  close(holder);
}

TEST_F(RelayLoop, ControlSocketFailureRaises) {
  {
    NoFreeDescriptor none;
    ASSERT_TRUE(none.ok());
    startHandling(host().env(), tun.tunFd(), false, 0);
  }
  EXPECT_EQ(relayLog.lines(),
            std::vector<std::string>{std::string("socket failed: ") + strerror(EMFILE)});
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_SOCKET, 0), 1u);
  ASSERT_EQ(host().thrown.size(), 1u);
  EXPECT_EQ(host().thrown[0].message, "UDP control socket creation has failed");
}

// The relay's wait set is the process's only epoll descriptor.
int findWaitSet() {
  for (int fd : openDescriptors()) {
    char link[64] = {};
    if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1) > 0 &&
        std::strcmp(link, "anon_inode:[eventpoll]") == 0)
      return fd;
  }
  return -1;
}

// The protection callback runs on the relay's thread: there it swaps the relay's wait set
// for a file that is no epoll set, so the registration of the new flow and every later wait
// fail.
TEST_F(RelayLoop, TheTwelfthFailedWaitRaisesAndEndsTheRelay) {
  Relay relay(tun.tunFd());
  bool swapped = false;
  setProtectAnswer([&](int) {
    const int waitSet = findWaitSet();
    int devNull = open("/dev/null", O_RDONLY);
    swapped = waitSet >= 0 && dup2(devNull, waitSet) == waitSet;
    close(devNull);
    return true;
  });
  ASSERT_TRUE(tunLoop.send(packet(2081, 7000, payloadOf(10))));
  EXPECT_TRUE(relayLog.waitFor("Going Down"));
  relay.stop();
  EXPECT_TRUE(swapped);
  const std::string failed = std::string("select has failed: ") + strerror(EINVAL);
  EXPECT_EQ(relayLog.count(failed), 12u);
  EXPECT_EQ(relayLog.count(std::string("UDP-CTRL handleOutgoingUDP - failed to watch a socket for "
                                       "answers: ") +
                           strerror(EINVAL)),
            1u);
  Counters counted;
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_SELECT, EINVAL), 12u);
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_SOCKET, EINVAL), 1u);
  ASSERT_EQ(host().thrown.size(), 1u);
  EXPECT_EQ(host().thrown[0].cls, "java/net/SocketException");
  EXPECT_EQ(host().thrown[0].message, "UDP select failed");
  const std::vector<std::string> lines = relayLog.lines();
  EXPECT_EQ(lines[lineAt(lines, "Closing resources..") - 1], failed);
  EXPECT_EQ(lines.back(), "Going Down");
  EXPECT_EQ(findWaitSet(), -1);
  EXPECT_EQ(g_udpRuns.live.load(), nullptr);
}

// Each signal is handled before the next is sent.
TEST_F(RelayLoop, SignalsDoNotCountAsFailedWaits) {
  CountedSignal usr1;
  ASSERT_TRUE(usr1.ok());
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(usr1.deliver(relay.thread().native_handle())) << i;
  roundTrip(peer, 2031);
  relay.stop();
  EXPECT_EQ(Counters().row(ErrorStorage::ERR_UDP_SELECT), 0u);
  EXPECT_TRUE(host().thrown.empty());
  for (const std::string& line : relayLog.lines())
    EXPECT_EQ(line.rfind("select has failed", 0), std::string::npos);
}

TEST_F(RelayLoop, PacketsFromAnyoneButTheTunLoopAreDropped) {
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  struct Case {
    const char* name;
    uint32_t address;
    bool ipv6;  // an IPv6 packet instead of an IPv4 one
  };
  const Case cases[] = {{"loopback", LOOPBACK_ADDRESS, false},
                        {"the TUN address, another port", TUN_LOCAL_ADDRESS, false},
                        {"another local address", OTHER_PEER_ADDRESS, false},
                        {"loopback, an IPv6 packet", LOOPBACK_ADDRESS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = udpSocket(c.address, 0);
    const char* text = c.address == LOOPBACK_ADDRESS    ? "127.0.0.1"
                       : c.address == TUN_LOCAL_ADDRESS ? "172.21.39.91"
                                                        : "203.0.113.37";
    const Bytes sent = c.ipv6 ? udp6Packet(APP_ADDRESS6, 2041, PEER_ADDRESS6, 7, payloadOf(20))
                              : packet(2041, peer.port(), payloadOf(20));
    ASSERT_TRUE(sendTo(fd, sent, TUN_LOCAL_ADDRESS, UDP_CTRL_PORT));
    EXPECT_TRUE(relayLog.waitFor(std::string("[UDP-CTRL] -> PACKET FROM FOREIGN SENDER ") + text +
                                 ":" + std::to_string(localPort(fd)) + " DROPPED"));
    close(fd);
  }
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0), 4u);
  EXPECT_EQ(protectCalls, 0);
  roundTrip(peer, 2041);  // the TUN loop's own packets go through
  EXPECT_EQ(peer.received(), 1u);
}

// IPv6 datagrams of the TUN loop go out through the running relay and their echoes come
// back, beside IPv4 ones of the same ports, each flow in its own family.
TEST_F(RelayLoop, Ipv6DatagramsRoundTripBesideIpv4Ones) {
  Peer peer(PEER_ADDRESS, 0);
  Peer peer6(PEER_ADDRESS6, 0);
  Relay relay(tun.tunFd());
  for (size_t size : {size_t{0}, size_t{1}, size_t{1200}, size_t{9000}}) {
    SCOPED_TRACE(size);
    roundTrip(peer, 2061, size);
    const Bytes payload = payloadOf(size, 6);
    ASSERT_TRUE(tunLoop.send(udp6Packet(APP_ADDRESS6, 2061, PEER_ADDRESS6, peer6.port(), payload)));
    Bytes written;
    ASSERT_TRUE(tun.read(written));
    const Tun6Packet answer = decode6(written);
    EXPECT_EQ(text6(answer.src), text6(PEER_ADDRESS6));
    EXPECT_EQ(answer.srcPort, peer6.port());
    EXPECT_EQ(text6(answer.dst), text6(APP_ADDRESS6));
    EXPECT_EQ(answer.dstPort, 2061);
    EXPECT_TRUE(answer.checksumOk);
    EXPECT_EQ(answer.payload, payload);
  }
  EXPECT_EQ(peer.received(), 4u);
  EXPECT_EQ(peer6.received(), 4u);
  EXPECT_EQ(protectCalls, 2) << "one flow of each family";
  EXPECT_EQ(Counters().total(), 0u);
}

// Empty datagrams are ordinary traffic (keep-alives): one goes out empty, its empty answer
// comes back, and the flow and its source port live on.
TEST_F(RelayLoop, EmptyDatagramsKeepTheirFlowInBothDirections) {
  Peer peer(PEER_ADDRESS, 0);
  Relay relay(tun.tunFd());
  roundTrip(peer, 2051);
  ASSERT_TRUE(tunLoop.send(packet(2051, peer.port(), {})));
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  TunPacket answer = decode(written);
  EXPECT_EQ(answer.size, 28u);
  EXPECT_EQ(answer.udpLength, 8u);
  EXPECT_EQ(answer.dstPort, 2051);
  EXPECT_TRUE(answer.udpChecksumOk);
  roundTrip(peer, 2051);
  relay.stop();
  const std::vector<sockaddr_in> senders = peer.senders();
  ASSERT_EQ(senders.size(), 3u);
  for (const sockaddr_in& s : senders) EXPECT_EQ(s.sin_port, senders[0].sin_port);
  EXPECT_EQ(protectCalls, 1);
  for (const std::string& line : relayLog.lines())
    EXPECT_EQ(line.find("has failed me"), std::string::npos) << line;
  Counters counted;
  EXPECT_EQ(counted.row(ErrorStorage::ERR_UDP_REMOTE_RECV), 0u);
  EXPECT_EQ(counted.row(ErrorStorage::ERR_UDP_INVALID_LENGTH), 0u);
}

TEST_F(RelayLoop, AnyNonzeroRedirectFlagTurnsDnsRedirectionOn) {
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  JNIEnv* env = host().env();
  const int port = dnsService.port(), tunFd = tun.tunFd();
  std::thread relay([=] {
    Java_com_kestrin_kpx_NativeUdpHookHandler_startHandling(env, nullptr, tunFd, jboolean(2), port);
  });
  struct StopOnExit {
    std::thread& relay;
    ~StopOnExit() {
      Java_com_kestrin_kpx_NativeUdpHookHandler_stopHandling(nullptr, nullptr);
      relay.join();
    }
  } stopOnExit{relay};
  ASSERT_TRUE(relayLog.waitFor("Going Up"));
  const Bytes query = payloadOf(29);
  ASSERT_TRUE(tunLoop.send(packet(2061, DNS_PORT, query, TUNNEL_DNS_ADDRESS)));
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  EXPECT_EQ(dnsService.received(), 1u);
  TunPacket answer = decode(written);
  EXPECT_EQ(answer.src, TUNNEL_DNS_ADDRESS);
  EXPECT_EQ(answer.srcPort, DNS_PORT);
  EXPECT_EQ(answer.payload, query);
}

TEST_F(RelayLoop, FlowSocketsAboveDescriptor1024Work) {
  DescriptorLimit high(2048);
  if (!high.ok()) GTEST_SKIP() << "the hard descriptor limit is below 2048";
  Peer peer(PEER_ADDRESS, 0);
  {
    TakenDescriptors taken(1100);
    ASSERT_TRUE(taken.ok());
    Relay relay(tun.tunFd());
    for (uint16_t port = 2071; port < 2076; ++port) roundTrip(peer, port);
    for (uint16_t port = 2071; port < 2076; ++port) roundTrip(peer, port);
    sendControl({0x01});
    ASSERT_TRUE(relayLog.waitFor("[UDP CTRL] -> FLUSH"));
  }
  int flushed = 0;
  for (const std::string& line : relayLog.lines()) {
    if (line.rfind("    [", 0) != 0) continue;
    ++flushed;
    EXPECT_GT(std::stoi(line.substr(5)), 1024) << line;
  }
  EXPECT_EQ(flushed, 5);
  EXPECT_EQ(peer.received(), 10u);
}

// Stops from another thread at random moments: while the relay binds its control socket and
// opens its wait, while it waits, and while it forwards a stream of datagrams. Every run
// ends within about a second of its stop, raises nothing and leaves no socket open.
TEST_F(RelayLoop, StopsAtRandomMomentsEndEveryRunPromptly) {
  Peer peer(PEER_ADDRESS, 0);
  const Bytes datagram = packet(2090, peer.port(), payloadOf(30));
  std::unique_ptr<Relay> relay;
  const StopScenario scenario{
      relayLog,
      [&](StopMoment moment) {
        g_controlBindReached = false;
        relay = std::make_unique<Relay>(tun.tunFd(), false, 0, false);
        return moment == StopMoment::kSetUp ? waitForFlag(g_controlBindReached)
                                            : relayLog.waitFor("Going Up");
      },
      [&] {
        tunLoop.send(datagram);
        for (Bytes answer; tun.read(answer, 0);) {
        }
      },
      [] { stopHandling(); },
      [&] {
        relay->stop();
        relay.reset();
        tun.discard();
      },
      [] { EXPECT_EQ(g_udpRuns.live.load(), nullptr); },
  };
  runRandomStops({{"during set-up", StopMoment::kSetUp, 20, 300},
                  {"while waiting", StopMoment::kWaiting, 10, 20000},
                  {"while busy", StopMoment::kBusy, 20, 20000}},
                 scenario);
  EXPECT_TRUE(host().thrown.empty());
}

}  // namespace
