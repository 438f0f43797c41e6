// The lifecycle of both loops as hosts and other apps drive it: starts while a run is live,
// reconnects (stop, then start at once on another thread), stop latency, idle wakeups,
// close-on-exec descriptors, and another process that sends commands or packets to the
// control port, binds it, or sprays the sockets of IPv6 UDP and ICMPv6 echo flows. The TUN
// device is a datagram socket pair; everything runs in a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log_capture.h"
#include "run/run_slot.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/netns.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "tests/support/wait.h"
#include "tun/kpx_hooks.h"
#include "tun/tun_handler.h"
#include "udp/flow_table.h"
#include "udp/udp_forward.h"
#include "udp/udp_hook_handler.h"

extern char** environ;

namespace {

using namespace kpxtest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t APP = TUN_LOCAL_ADDRESS;
constexpr int kTimeoutMs = 5000;
constexpr const char* TUN_TAG = "[NDK] TunPacketHandler";

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = kTimeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

pid_t threadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// The thread's count of voluntary context switches: each time it blocked, which for a loop
// thread is each time its wait woke it and it waited again.
long voluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Until the thread sleeps and its switch count holds still over a few hundred looks.
bool waitUntilAsleep(pid_t tid) {
  return waitFor([tid] {
    const long before = voluntarySwitches(tid);
    for (int i = 0; i < 200; ++i)
      if (threadState(tid) != 'S' || voluntarySwitches(tid) != before) return false;
    return true;
  });
}

std::set<int> fdSet() {
  std::vector<int> fds = openDescriptors();
  return {fds.begin(), fds.end()};
}

std::atomic<pid_t> g_tunLoopTid{0};
std::atomic<int> g_tunStarts{0};
void recordTunStart(JNIEnv*, jobject, int) {
  g_tunLoopTid = threadId();
  ++g_tunStarts;
}

void stopTun() {
  Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(nullptr, nullptr);
}
void stopRelay() {
  Java_com_kestrin_kpx_NativeUdpHookHandler_stopHandling(nullptr, nullptr);
}

// The TUN loop through its Java entry points, on a thread of its own. One that is still
// running when it goes (a test that failed half-way) is stopped first.
class TunThread {
 public:
  TunThread(int tunFd, JNIEnv* env) {
    m_thread = std::thread([env, tunFd] {
      Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(env, nullptr, tunFd);
    });
  }
  ~TunThread() {
    if (!m_thread.joinable()) return;
    stopTun();
    join();
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::thread m_thread;
};

// The relay through its Java entry points, on a thread of its own whose id it keeps;
// stopped first when it goes while running.
class RelayThread {
 public:
  RelayThread(int tunFd, JNIEnv* env, bool dnsRedirect = false, int dnsPort = 0) {
    m_thread = std::thread([this, env, tunFd, dnsRedirect, dnsPort] {
      m_tid = threadId();
      Java_com_kestrin_kpx_NativeUdpHookHandler_startHandling(env, nullptr, tunFd,
                                                              dnsRedirect ? 1 : 0, dnsPort);
    });
  }
  ~RelayThread() {
    if (!m_thread.joinable()) return;
    stopRelay();
    join();
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  pid_t tid() const { return m_tid; }

 private:
  std::atomic<pid_t> m_tid{0};
  std::thread m_thread;
};

// Everything the loops wrote into the TUN device, up to the packet that pred accepts.
template <typename Pred>
bool readUntil(Tun& tun, Pred pred) {
  const auto end = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
  Bytes packet;
  while (Clock::now() < end)
    if (tun.read(packet, 100) && pred(packet)) return true;
  return false;
}

// A SYN goes in and comes out redirected to the proxy: the TUN loop runs, and has handled
// everything read before it.
bool tcpWorks(Tun& tun, uint16_t srcPort) {
  if (!tun.write(tcpPacket({APP, srcPort}, {PEER_ADDRESS, 443}))) return false;
  return readUntil(tun, [&](const Bytes& p) {
    return p.size() == 40 && p[9] == 6 && get16(p, 20) == srcPort && get16(p, 22) == TCP_PROXY_PORT;
  });
}

// A datagram goes through the TUN loop and the relay to the echoing peer and back.
bool udpWorks(Tun& tun, uint16_t peerPort, uint16_t srcPort, uint32_t peer = PEER_ADDRESS) {
  const Bytes payload = payloadOf(40, uint8_t(srcPort));
  if (!tun.write(udpPacket(APP, srcPort, peer, peerPort, payload))) return false;
  return readUntil(tun, [&](const Bytes& p) {
    const TunPacket t = decode(p);
    return t.protocol == 17 && t.dstPort == srcPort && t.payload == payload && t.udpChecksumOk;
  });
}

bool bothUp() {
  return g_tunRuns.live() && udpLinkRelayAttached();
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    freshHost();
    Counters{};
    const KpxHooks hooks{recordTunStart, nullptr, nullptr};
    kpxRegisterHooks(&hooks);
    g_tunStarts = 0;
  }
  void TearDown() override {
    const KpxHooks none{nullptr, nullptr, nullptr};
    kpxRegisterHooks(&none);
    setProtectAnswer(nullptr);
  }

  kpxlog::Capture capture;
  Tun tun;
};

// Every descriptor that the loops open, the process's link to the relay included, is
// close-on-exec: a child that the host forks and execs keeps none, the control port least
// of all. First in the file, so that the link is made after the baseline.
TEST_F(Lifecycle, EveryDescriptorOfTheLoopsIsCloseOnExec) {
  Peer peer(PEER_ADDRESS, 0);
  const std::set<int> before = fdSet();
  RelayThread relay(tun.tunFd(), host().env());
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  ASSERT_TRUE(udpWorks(tun, peer.port(), 4001));  // a flow, with its socket
  std::vector<int> opened;
  for (int fd : fdSet())
    if (before.count(fd) == 0) opened.push_back(fd);
  // Two stop descriptors, the link's two ends, the control socket, the wait set, a flow.
  EXPECT_GE(opened.size(), 7u);
  for (int fd : opened) {
    char target[128] = {};
    readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " " << target;
  }
  stopTun();
  stopRelay();
}

// A start while a run is live and not stopping is refused at once, before anything of the
// live run is touched; the live runs go on as before.
TEST_F(Lifecycle, AStartWhileARunIsLiveIsRefusedAndTouchesNothingOfIt) {
  Peer peer(PEER_ADDRESS, 0);
  RelayThread relay(tun.tunFd(), host().env());
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  ASSERT_TRUE(udpWorks(tun, peer.port(), 4101));
  Peer dnsService(LOOPBACK_ADDRESS, 5353);

  kpxtest::FakeJvm second;
  Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(second.env(), nullptr, tun.tunFd());
  Java_com_kestrin_kpx_NativeUdpHookHandler_startHandling(second.env(), nullptr, tun.tunFd(), 1,
                                                          5353);
  ASSERT_EQ(second.thrown.size(), 2u);
  EXPECT_EQ(second.thrown[0].cls, "java/lang/IllegalStateException");
  EXPECT_EQ(second.thrown[0].message, "TUN loop already running");
  EXPECT_EQ(second.thrown[1].cls, "java/lang/IllegalStateException");
  EXPECT_EQ(second.thrown[1].message, "UDP relay already running");
  EXPECT_EQ(g_tunStarts.load(), 1) << "a refused start calls no hook";

  // A new flow is protected through the live relay's own environment, and DNS is not
  // redirected to the refused start's service: the query that goes first is not seen there.
  const int protectedBefore = protectCalls.load();
  ASSERT_TRUE(tun.write(udpPacket(APP, 4104, TUNNEL_DNS_ADDRESS, DNS_PORT, payloadOf(20))));
  EXPECT_TRUE(udpWorks(tun, peer.port(), 4102));
  EXPECT_EQ(dnsService.received(), 0u);
  EXPECT_EQ(second.calls, 0);
  EXPECT_TRUE(tcpWorks(tun, 4103));
  EXPECT_EQ(protectCalls.load(), protectedBefore + 2);
  EXPECT_EQ(relayLog.count("Going Up"), 1u);
  EXPECT_EQ(relayLog.count("Going Down"), 0u);
  stopTun();
  stopRelay();
  tunLoop.join();
  relay.join();
  EXPECT_TRUE(host().thrown.empty());
}

// A host that reconnects: stop both loops, then start both at once on new threads without
// waiting for the old runs. Each new run waits for the old one to end; TCP and UDP work in
// every new run; nothing is left open.
TEST_F(Lifecycle, AThousandReconnectsWorkEveryTimeAndLeaveNoDescriptor) {
  constexpr int kReconnects = 1000;
  Peer peer(PEER_ADDRESS, 0);
  const std::set<int> before = fdSet();
  auto relay = std::make_unique<RelayThread>(tun.tunFd(), host().env());
  auto tunLoop = std::make_unique<TunThread>(tun.tunFd(), host().env());
  const auto start = Clock::now();
  int working = 0;
  for (int i = 0; i < kReconnects; ++i) {
    SCOPED_TRACE("reconnect " + std::to_string(i));
    ASSERT_TRUE(waitFor(bothUp));
    const uint16_t port = uint16_t(20000 + i);
    const bool tcp = tcpWorks(tun, port);
    const bool udp = udpWorks(tun, peer.port(), port);
    ASSERT_TRUE(tcp && udp) << "tcp " << tcp << ", udp " << udp;
    ++working;
    stopTun();
    stopRelay();
    auto nextRelay = std::make_unique<RelayThread>(tun.tunFd(), host().env());
    auto nextTun = std::make_unique<TunThread>(tun.tunFd(), host().env());
    tunLoop->join();
    relay->join();
    relay = std::move(nextRelay);
    tunLoop = std::move(nextTun);
  }
  ASSERT_TRUE(waitFor(bothUp));
  EXPECT_TRUE(tcpWorks(tun, 19999));
  stopTun();
  stopRelay();
  tunLoop.reset();
  relay.reset();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d reconnects of both loops in %.1f s, TCP and UDP working in %d new runs\n",
              kReconnects, seconds, working);
  EXPECT_EQ(fdSet(), before);
  EXPECT_TRUE(host().thrown.empty());
  EXPECT_EQ(relayLog.count("Going Up"), size_t(kReconnects + 1));
  EXPECT_EQ(relayLog.count("Going Down"), size_t(kReconnects + 1));
  Counters counted;
  uint32_t all = 0;
  for (unsigned int c : counted.cells) all += c;
  EXPECT_EQ(all, 0u) << "no packet was lost";
}

// The time from each stop call to the end of its run, while the loop waits; the old one
// second wait made it up to a second.
TEST_F(Lifecycle, AStopWakesTheWaitingLoopAtOnce) {
  constexpr int kStops = 20;
  std::vector<double> tunMs, relayMs;
  for (int i = 0; i < kStops; ++i) {
    kpxlog_capture_begin();
    RelayThread relay(tun.tunFd(), host().env());
    TunThread tunLoop(tun.tunFd(), host().env());
    ASSERT_TRUE(waitFor(bothUp));
    ASSERT_TRUE(tcpWorks(tun, uint16_t(4200 + i)));
    ASSERT_TRUE(waitUntilAsleep(g_tunLoopTid.load()));
    ASSERT_TRUE(waitUntilAsleep(relay.tid()));
    auto stopAt = Clock::now();
    stopTun();
    tunLoop.join();
    tunMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count());
    stopAt = Clock::now();
    stopRelay();
    relay.join();
    relayMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count());
  }
  std::sort(tunMs.begin(), tunMs.end());
  std::sort(relayMs.begin(), relayMs.end());
  std::printf(
      "stop to return over %d stops: TUN loop median %.2f ms, max %.2f ms; relay median "
      "%.2f ms, max %.2f ms\n",
      kStops, tunMs[kStops / 2], tunMs.back(), relayMs[kStops / 2], relayMs.back());
  // Far below the second that a timed wait would take, with room for a loaded machine.
  EXPECT_LT(tunMs[kStops / 2], 250.0);
  EXPECT_LT(relayMs[kStops / 2], 250.0);
}

// A start that comes while the live run is stopping waits for it, then runs.
TEST_F(Lifecycle, AStartDuringAStopWaitsForTheOldRunThenRuns) {
  Peer peer(PEER_ADDRESS, 0);
  RelayThread first(tun.tunFd(), host().env());
  ASSERT_TRUE(relayLog.waitFor("Going Up"));
  stopRelay();
  RelayThread second(tun.tunFd(), host().env());
  first.join();
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  EXPECT_TRUE(udpWorks(tun, peer.port(), 4301));
  const std::vector<std::string> lines = relayLog.lines();
  std::vector<std::string> ups;
  for (const std::string& l : lines)
    if (l == "Going Up" || l == "Going Down") ups.push_back(l);
  EXPECT_EQ(ups, (std::vector<std::string>{"Going Up", "Going Down", "Going Up"}));
  EXPECT_TRUE(host().thrown.empty());
  stopTun();
  stopRelay();
}

long idleWindowSeconds() {
  const char* text = std::getenv("KPX_IDLE_WINDOW_S");
  const long seconds = text != nullptr ? std::atol(text) : 0;
  return seconds > 0 ? seconds : 5;
}

// With no traffic and no flows neither loop wakes. The window is KPX_IDLE_WINDOW_S seconds
// (5 by default; 60 for the figure of a minute).
TEST_F(Lifecycle, IdleLoopsWakeNobody) {
  RelayThread relay(tun.tunFd(), host().env());
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  ASSERT_TRUE(tcpWorks(tun, 4401));
  const pid_t tunTid = g_tunLoopTid.load();
  ASSERT_TRUE(waitUntilAsleep(tunTid));
  ASSERT_TRUE(waitUntilAsleep(relay.tid()));
  const long tunBefore = voluntarySwitches(tunTid);
  const long relayBefore = voluntarySwitches(relay.tid());
  const long window = idleWindowSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const long tunWakeups = voluntarySwitches(tunTid) - tunBefore;
  const long relayWakeups = voluntarySwitches(relay.tid()) - relayBefore;
  std::printf(
      "idle for %ld s: TUN loop woke %ld times (%.1f a minute), relay with no flow %ld "
      "times (%.1f a minute)\n",
      window, tunWakeups, tunWakeups * 60.0 / window, relayWakeups, relayWakeups * 60.0 / window);
  EXPECT_EQ(tunWakeups, 0);
  EXPECT_EQ(relayWakeups, 0);
  stopTun();
  stopRelay();
}

// With one idle DNS flow (redirected to the host's service) the relay wakes for that flow's
// deadline only, the short timeout's, and closes it then with no traffic to drive it; a flow
// of another kind made with it, as idle, stays, by the default long timeout, and still
// answers from the same socket.
TEST_F(Lifecycle, AnIdleFlowWakesTheRelayOnlyAtItsDeadline) {
  Peer peer(PEER_ADDRESS, 0);
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  RelayThread relay(tun.tunFd(), host().env(), true, dnsService.port());
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  ASSERT_TRUE(udpWorks(tun, peer.port(), 4502));
  ASSERT_TRUE(udpWorks(tun, DNS_PORT, 4501, TUNNEL_DNS_ADDRESS));
  ASSERT_TRUE(waitUntilAsleep(relay.tid()));
  const long before = voluntarySwitches(relay.tid());
  const auto idleFrom = Clock::now();
  // Looked for seldom, so that the relay's log lines seldom meet the test's look.
  bool closed = false;
  while (!closed && Clock::now() - idleFrom < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string& l : relayLog.lines()) closed |= l.rfind(" -- CLOSED [", 0) == 0;
  }
  const long wakeups = voluntarySwitches(relay.tid()) - before;
  const double seconds = std::chrono::duration<double>(Clock::now() - idleFrom).count();
  std::printf("one idle DNS flow closed after %.1f s; the relay woke %ld times meanwhile\n",
              seconds, wakeups);
  ASSERT_TRUE(closed);
  EXPECT_LE(wakeups, 4);
  EXPECT_LT(seconds, 15.0) << "a DNS flow's socket is freed within 15 s";
  // The other flow, as idle, kept its socket: the peer sees the same source port.
  ASSERT_TRUE(udpWorks(tun, peer.port(), 4502));
  const std::vector<sockaddr_in> senders = peer.senders();
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders[0].sin_port, senders[1].sin_port);
  EXPECT_EQ(dnsService.received(), 1u);
  stopTun();
  stopRelay();
}

// What the link does with packets that no relay takes: refused while none is attached, and
// dropped, counted, when a relay detaches with packets waiting; a later relay finds none.
TEST(UdpLink, NoPacketWaitsForALaterRelay) {
  Counters{};
  ASSERT_TRUE(udpLinkOpen());
  int error = 0;
  const Bytes packet = udpPacket(APP, 4601, PEER_ADDRESS, 9, payloadOf(10));
  EXPECT_EQ(udpLinkSend(packet.data(), packet.size(), &error), LinkSend::kNoRelay);
  udpLinkAttachRelay();
  EXPECT_EQ(udpLinkSend(packet.data(), packet.size(), &error), LinkSend::kSent);
  EXPECT_EQ(udpLinkSend(packet.data(), packet.size(), &error), LinkSend::kSent);
  udpLinkDetachRelay();
  udpLinkAttachRelay();
  unsigned char buffer[PACKET_BUFFER_SIZE];
  EXPECT_EQ(udpLinkReceive(buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  udpLinkDetachRelay();
  udpLinkClose();
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_TUN_UDP_SEND, ECONNREFUSED), 2u);
}

// The pair lives while a run holds it, and no longer.
TEST(UdpLink, TheLastHoldClosesThePair) {
  const std::set<int> before = fdSet();
  ASSERT_TRUE(udpLinkOpen());
  const int relayEnd = udpLinkRelayFd();
  EXPECT_GE(relayEnd, 0);
  ASSERT_TRUE(udpLinkOpen());
  EXPECT_EQ(udpLinkRelayFd(), relayEnd) << "one pair for every hold";
  udpLinkClose();
  EXPECT_EQ(fcntl(relayEnd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  udpLinkClose();
  EXPECT_EQ(udpLinkRelayFd(), -1);
  EXPECT_EQ(fdSet(), before);
}

TEST(RunSlotTest, TheRulesOfAStart) {
  RunSlot slot;
  RunStop first, second;
  EXPECT_FALSE(slot.requestStop()) << "no run: the stop is forgotten";
  ASSERT_TRUE(slot.claim(&first));
  ASSERT_TRUE(slot.openStop(&first));
  EXPECT_FALSE(slot.claim(&second, 0)) << "live and not stopping: refused";
  EXPECT_TRUE(slot.requestStop());
  EXPECT_TRUE(first.requested());
  pollfd p{first.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1) << "the stop descriptor wakes a wait";
  EXPECT_FALSE(slot.claim(&second, 20)) << "stopping, but not ended within the wait";
  std::thread ender([&] { slot.release(&first); });
  EXPECT_TRUE(slot.claim(&second, RunSlot::START_WAIT_MS)) << "stopping: waits for the end";
  ender.join();
  EXPECT_EQ(first.fd(), -1);
  EXPECT_FALSE(second.requested());
  slot.release(&second);
  EXPECT_FALSE(slot.live());
}

TEST(RunSlotTest, AStopBeforeTheDescriptorIsOpenStillWakesTheWait) {
  RunSlot slot;
  RunStop run;
  ASSERT_TRUE(slot.claim(&run));
  EXPECT_TRUE(slot.requestStop());
  ASSERT_TRUE(slot.openStop(&run));
  pollfd p{run.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  slot.release(&run);
}

// Another app, as another process (tests/hostile_app.cpp says what its commands do).
class HostileApp {
 public:
  explicit HostileApp(const char* command) : HostileApp(std::vector<std::string>{command}) {}
  explicit HostileApp(const std::vector<std::string>& arguments) {
    // A write to an app that has died fails instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> words;
    std::istringstream emulator(KPX_TEST_EMULATOR);
    for (std::string word; emulator >> word;) words.push_back(word);
    words.push_back(KPX_HOSTILE_APP);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~HostileApp() {
    finish();
    close(m_out);
  }
  // The next line it printed, "" when none came in five seconds.
  std::string line() {
    while (m_buffer.find('\n') == std::string::npos) {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, kTimeoutMs) != 1) return "";
      char chunk[256];
      const ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "";
      m_buffer.append(chunk, size_t(n));
    }
    const size_t end = m_buffer.find('\n');
    std::string text = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 1);
    return text;
  }
  // One frame for the send and icmp commands: a datagram to send.
  bool send(const Bytes& datagram) {
    Bytes frame{uint8_t(datagram.size() >> 8), uint8_t(datagram.size())};
    frame.insert(frame.end(), datagram.begin(), datagram.end());
    return datagram.size() < 0xFFFF && writeAll(frame);
  }
  // What the app says it has sent whole so far, "sent N".
  std::string sent() { return writeAll(Bytes{0xFF, 0xFF}) ? line() : ""; }
  // Closes its standard input and waits for its exit.
  int finish() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
    if (m_pid <= 0) return m_status;
    waitpid(m_pid, &m_status, 0);
    m_pid = 0;
    return m_status;
  }

 private:
  bool writeAll(const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(m_in, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }

  pid_t m_pid = 0;
  int m_in = -1;
  int m_out = -1;
  int m_status = -1;
  std::string m_buffer;
};

// Another process sends EXIT, an empty datagram and a packet to the control port, then
// tries to take the port: the relay drops and counts all three and runs on, and the port
// stays the relay's.
TEST_F(Lifecycle, AnotherProcessCannotStopTheRelayOrTakeItsPort) {
  Peer peer(PEER_ADDRESS, 0);
  RelayThread relay(tun.tunFd(), host().env());
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  HostileApp app("commands");
  EXPECT_EQ(app.line(), std::string("bind: ") + strerror(EADDRINUSE));
  EXPECT_EQ(app.finish(), 0);
  ASSERT_TRUE(relayLog.waitForPrefix("[UDP-CTRL] -> PACKET FROM FOREIGN SENDER"));
  EXPECT_TRUE(udpWorks(tun, peer.port(), 4701));
  EXPECT_EQ(relayLog.count("Going Down"), 0u);
  Counters counted;
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0), 2u);
  EXPECT_EQ(counted.at(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, 0), 1u);
  EXPECT_EQ(counted.row(ErrorStorage::ERR_UDP_CTRL_RECV), 0u);
  stopTun();
  stopRelay();
}

// Between two relay runs, with the TUN loop running, another process binds the control
// port: it receives none of the tunnelled datagrams, which the TUN loop counts as refused.
// Once it has gone, the next relay run carries them again.
TEST_F(Lifecycle, WhileNoRelayRunsAnotherProcessOnTheControlPortReceivesNothing) {
  constexpr int kDatagrams = 6;
  Peer peer(PEER_ADDRESS, 0);
  TunThread tunLoop(tun.tunFd(), host().env());
  {
    RelayThread relay(tun.tunFd(), host().env());
    ASSERT_TRUE(waitFor(bothUp));
    ASSERT_TRUE(udpWorks(tun, peer.port(), 4801));
    stopRelay();
  }
  Counters{};
  HostileApp app("listen");
  ASSERT_EQ(app.line(), "bound");
  for (int i = 0; i < kDatagrams; ++i)
    ASSERT_TRUE(tun.write(udpPacket(APP, uint16_t(4810 + i), TUNNEL_DNS_ADDRESS, DNS_PORT,
                                    payloadOf(30, uint8_t(i)))));
  ASSERT_TRUE(tcpWorks(tun, 4820));  // every datagram has been handled
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_TUN_UDP_SEND, ECONNREFUSED), uint32_t(kDatagrams));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(app.line(), "received 0");

  RelayThread relay(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  EXPECT_TRUE(udpWorks(tun, peer.port(), 4802));
  stopTun();
  stopRelay();
}

// The library's counters summed over every pull since it was made: each pull resets them,
// and a test waits on a count while the relay adds to it.
class Tally {
 public:
  Tally() { std::fill(m_sum.cells.begin(), m_sum.cells.end(), 0u); }
  uint32_t at(ErrorStorage::ErrorType type, int detail) {
    pull();
    return m_sum.at(type, detail);
  }
  std::string mismatches(const std::vector<Cell>& expected) {
    pull();
    return m_sum.mismatches(expected);
  }

 private:
  void pull() {
    const Counters now;
    for (size_t i = 0; i < m_sum.cells.size(); ++i) m_sum.cells[i] += now.cells[i];
  }
  Counters m_sum;
};

// A descriptor closed when it goes.
struct Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  const int fd;
};

std::string addressText(const sockaddr_in6& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return text;
}

// An IPv4 UDP packet whose header is headerWords 32-bit words long, options of no-operation
// bytes past the first five, both checksums right: first byte 0x40 + headerWords.
Bytes udpPacketWithHeader(size_t headerWords, uint16_t srcPort, uint16_t dstPort,
                          const Bytes& payload) {
  const size_t header = headerWords * 4;
  Bytes p = ipHeader(17, APP, PEER_ADDRESS, header + 8 + payload.size(), Bytes(header - 20, 0x01));
  put16(p, header, srcPort);
  put16(p, header + 2, dstPort);
  put16(p, header + 4, uint16_t(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + long(header + 8));
  const uint16_t sum = uint16_t(~fold(transportSum(p)));
  put16(p, header + 6, sum == 0 ? 0xFFFF : sum);
  fixIpHeaderChecksum(p);
  return p;
}

// Another process sends whole UDP packets to the control port, IPv6 ones with every first
// byte from 0x60 to 0x6F and IPv4 ones with every header length, 0x45 to 0x4F, all to peers
// that listen: the relay drops and counts each, makes no flow for any, and sends nothing
// out. The tunnel's own datagrams to the same peers, written after, are the first that
// reach them.
TEST_F(Lifecycle, PacketsFromAnotherProcessOnTheControlPortAreDroppedAndGoNowhere) {
  const Socket peer4(udpSocket(PEER_ADDRESS, 0));
  const Socket peer6(udpSocket6(PEER_ADDRESS6, 0));
  ASSERT_GE(peer4.fd, 0);
  ASSERT_GE(peer6.fd, 0);
  const uint16_t port4 = localPort(peer4.fd);
  const uint16_t port6 = localPort(peer6.fd);
  std::vector<Bytes> packets;
  for (unsigned first = 0x60; first <= 0x6F; ++first) {
    Bytes p = udp6Packet(APP_ADDRESS6, uint16_t(5200 + first), PEER_ADDRESS6, port6,
                         payloadOf(24, uint8_t(first)));
    p[0] = uint8_t(first);  // the traffic class, which no checksum covers
    packets.push_back(p);
  }
  for (size_t words = 5; words <= 15; ++words)
    packets.push_back(
        udpPacketWithHeader(words, uint16_t(5300 + words), port4, payloadOf(24, uint8_t(words))));
  for (size_t i = 0; i < 16; ++i) ASSERT_EQ(packets[i][0], 0x60 + i);
  for (size_t i = 16; i < packets.size(); ++i) ASSERT_EQ(packets[i][0], 0x45 + (i - 16));

  RelayThread relay(tun.tunFd(), host().env());
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  Tally counted;
  const int protectedBefore = protectCalls.load();
  HostileApp app({"send", "172.21.39.91", std::to_string(UDP_CTRL_PORT), "172.21.39.91"});
  ASSERT_EQ(app.line(), "ready");
  for (const Bytes& p : packets) ASSERT_TRUE(app.send(p));
  EXPECT_EQ(app.sent(), "sent " + std::to_string(packets.size()));
  EXPECT_EQ(app.finish(), 0);
  ASSERT_TRUE(waitFor([&] {
    return counted.at(ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0) >= packets.size();
  })) << "the relay took every packet";
  EXPECT_EQ(protectCalls.load(), protectedBefore) << "no flow, no socket";
  EXPECT_TRUE(tun.empty());

  const Bytes marker6 = payloadOf(40, 0x66), marker4 = payloadOf(40, 0x44);
  ASSERT_TRUE(tun.write(udp6Packet(APP_ADDRESS6, 5401, PEER_ADDRESS6, port6, marker6)));
  ASSERT_TRUE(tun.write(udpPacket(APP, 5402, PEER_ADDRESS, port4, marker4)));
  Bytes first6, first4;
  ASSERT_TRUE(receive(peer6.fd, first6, kTimeoutMs));
  ASSERT_TRUE(receive(peer4.fd, first4, kTimeoutMs));
  EXPECT_EQ(first6, marker6) << "nothing reached the IPv6 peer before the tunnel's datagram";
  EXPECT_EQ(first4, marker4) << "nothing reached the IPv4 peer before the tunnel's datagram";
  EXPECT_EQ(protectCalls.load(), protectedBefore + 2);
  EXPECT_EQ(relayLog.count("Going Down"), 0u);
  stopTun();
  stopRelay();
  relay.join();
  EXPECT_TRUE(drain(peer6.fd).empty());
  EXPECT_TRUE(drain(peer4.fd).empty());
  EXPECT_EQ(counted.mismatches(
                {{ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0, uint32_t(packets.size())}}),
            "");
}

// Another process sends FLUSH to the control port while its sockets stay open: from the
// tunnel's address, from loopback, and from a port that it shares with a socket of this
// process (SO_REUSEADDR on both). The relay drops and counts each; every flow goes on with
// its socket (its peer sees the same source port, no new protection) and an answer on its
// way still reaches the app. The host's FLUSH, from a socket of this process, still
// closes every flow.
TEST_F(Lifecycle, AFlushFromAnotherProcessIsDroppedAndEveryFlowGoesOn) {
  std::mutex mutex;
  std::condition_variable answerMay;
  bool holdAnswer = false, released = false;
  Peer peer(PEER_ADDRESS, 0, [&](const Bytes& query) {
    std::unique_lock<std::mutex> lock(mutex);
    // Bounded, so that a failed test still ends.
    if (holdAnswer)
      answerMay.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [&] { return released; });
    return query;
  });
  RelayThread relay(tun.tunFd(), host().env());
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  const uint16_t flows[] = {4901, 4902};
  for (uint16_t port : flows) ASSERT_TRUE(udpWorks(tun, peer.port(), port));
  const std::vector<sockaddr_in> first = peer.senders();
  ASSERT_EQ(first.size(), 2u);
  const int protectedBefore = protectCalls.load();

  const Socket shared(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(setsockopt(shared.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
  ASSERT_EQ(bind(shared.fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
  const std::string sharedFrom = "127.0.0.1@" + std::to_string(localPort(shared.fd));

  // An answer on its way: the peer holds it while the FLUSHes come.
  {
    std::lock_guard<std::mutex> lock(mutex);
    holdAnswer = true;
  }
  const Bytes late = payloadOf(40, 0x77);
  ASSERT_TRUE(tun.write(udpPacket(APP, flows[0], PEER_ADDRESS, peer.port(), late)));
  ASSERT_TRUE(peer.waitForReceived(3));

  Tally counted;
  HostileApp app({"send", "172.21.39.91", std::to_string(UDP_CTRL_PORT), "172.21.39.91",
                  "127.0.0.1", sharedFrom});
  ASSERT_EQ(app.line(), "ready");
  constexpr uint32_t FLUSHES = 9;  // three from each socket
  for (uint32_t i = 0; i < FLUSHES; ++i) ASSERT_TRUE(app.send({0x01}));
  EXPECT_EQ(app.sent(), "sent " + std::to_string(FLUSHES));
  ASSERT_TRUE(waitFor([&] {
    return counted.at(ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0) >= FLUSHES;
  })) << "the relay took every FLUSH while the other process held its sockets";
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(relayLog.count("[UDP CTRL] -> FLUSH"), 0u);
  EXPECT_EQ(relayLog.count("Closing all remote UDP sockets:"), 0u);

  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  answerMay.notify_all();
  EXPECT_TRUE(readUntil(tun, [&](const Bytes& p) {
    const TunPacket t = decode(p);
    return t.dstPort == flows[0] && t.payload == late;
  })) << "the answer on its way reached the app";
  for (uint16_t port : flows) ASSERT_TRUE(udpWorks(tun, peer.port(), port));
  const std::vector<sockaddr_in> after = peer.senders();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[3].sin_port, first[0].sin_port) << "the flow kept its socket";
  EXPECT_EQ(after[4].sin_port, first[1].sin_port) << "the flow kept its socket";
  EXPECT_EQ(protectCalls.load(), protectedBefore);

  // The host's own FLUSH, from a socket that it keeps open.
  const Socket hostSocket(udpSocket(LOOPBACK_ADDRESS, 0));
  ASSERT_TRUE(sendTo(hostSocket.fd, {0x01}, TUN_LOCAL_ADDRESS, UDP_CTRL_PORT));
  ASSERT_TRUE(relayLog.waitFor("[UDP CTRL] -> FLUSH"));
  ASSERT_TRUE(udpWorks(tun, peer.port(), flows[0]));
  EXPECT_NE(peer.senders().back().sin_port, first[0].sin_port) << "a new flow, a new socket";
  EXPECT_EQ(protectCalls.load(), protectedBefore + 1);
  EXPECT_EQ(counted.mismatches({{ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0, FLUSHES}}), "");
  stopTun();
  stopRelay();
}

// A flow of the relay that another process aims at: how the test opens it through the TUN
// device, where that process sends, what, and one genuine exchange through the flow.
class TargetFlow {
 public:
  virtual ~TargetFlow() = default;
  // Opens the flow with one packet from the app; false when it did not come about.
  virtual bool open(Tun& tun) = 0;
  // The hostile app's command and its arguments that aim at the flow's socket.
  virtual std::vector<std::string> attack() const = 0;
  virtual Bytes foreign(int round, int i) const = 0;
  // The flow's own peer answers once, and nothing but that answer, whole and exact, comes
  // out of the TUN device; "" when so, what went wrong otherwise.
  virtual std::string exchange(Tun& tun, int round) = 0;
  // The flow still has the socket that it was opened with; "" when so.
  virtual std::string sameSocket(Tun& tun) = 0;
};

// What comes out of the TUN device up to the packet that wanted accepts; "" when it came
// and nothing came before it.
template <typename Pred>
std::string onlyPacket(Tun& tun, Pred wanted) {
  Bytes packet;
  if (!tun.read(packet, kTimeoutMs)) return "no answer came out of the TUN device";
  if (wanted(packet)) return "";
  return "another packet of " + std::to_string(packet.size()) + " bytes came out first";
}

constexpr uint16_t TARGET_APP_PORT = 5501;
constexpr uint16_t TARGET_APP_ID = 0x4B51;

// An IPv6 UDP flow to a plain socket, which the test makes answer.
class Udp6Flow : public TargetFlow {
 public:
  bool open(Tun& tun) override {
    if (m_peer.fd < 0) return false;
    const Bytes query = payloadOf(32, 0x31);
    Bytes got;
    return tun.write(udp6Packet(APP_ADDRESS6, TARGET_APP_PORT, PEER_ADDRESS6, port(), query)) &&
           receive(m_peer.fd, got, kTimeoutMs, &m_flow) && got == query;
  }
  // From a foreign address, and from the peer's address at another port.
  std::vector<std::string> attack() const override {
    return {"send", addressText(m_flow), std::to_string(ntohs(m_flow.sin6_port)),
            text6(OTHER_PEER_ADDRESS6), text6(PEER_ADDRESS6)};
  }
  Bytes foreign(int round, int i) const override {
    return payloadOf(size_t(i * 37 % 600), uint8_t(round * 16 + i));
  }
  std::string exchange(Tun& tun, int round) override {
    static const size_t kLengths[] = {0, 1, 100, 1232, 1452, 1500, 4000, 9000};
    const Bytes answer = payloadOf(kLengths[size_t(round) % 8], uint8_t(0x80 + round));
    if (!sendTo6(m_peer.fd, answer, addressOf(m_flow), ntohs(m_flow.sin6_port)))
      return "the peer could not answer";
    return onlyPacket(tun, [&](const Bytes& p) {
      const Tun6Packet t = decode6(p);
      return t.version == 6 && t.nextHeader == 17 && t.src == PEER_ADDRESS6 &&
             t.srcPort == port() && t.dst == APP_ADDRESS6 && t.dstPort == TARGET_APP_PORT &&
             t.checksumOk && t.payload == answer && t.size == 48 + answer.size();
    });
  }
  std::string sameSocket(Tun& tun) override {
    const Bytes query = payloadOf(20, 0x32);
    Bytes got;
    sockaddr_in6 from{};
    if (!tun.write(udp6Packet(APP_ADDRESS6, TARGET_APP_PORT, PEER_ADDRESS6, port(), query)) ||
        !receive(m_peer.fd, got, kTimeoutMs, &from) || got != query)
      return "the flow sent nothing more";
    if (from.sin6_port != m_flow.sin6_port || addressOf(from) != addressOf(m_flow))
      return "the flow sent from [" + addressText(from) +
             "]:" + std::to_string(ntohs(from.sin6_port)) + ", not from its first socket";
    return "";
  }

 private:
  uint16_t port() const { return localPort(m_peer.fd); }
  const Socket m_peer{udpSocket6(PEER_ADDRESS6, 0)};
  sockaddr_in6 m_flow{};  // the flow's socket, as the peer sees it
};

// The identifiers (local ports) of the namespace's ICMPv6 echo sockets, from its
// /proc/self/net/icmp6.
std::vector<uint16_t> echoSocketIdentifiers6() {
  std::ifstream table("/proc/self/net/icmp6");
  std::vector<uint16_t> ids;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const size_t colon = local.find(':');
    if (colon != std::string::npos)
      ids.push_back(uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ids;
}

// An ICMPv6 echo flow to the namespace's own address, whose kernel replies; the hostile
// app's replies carry the identifier that the kernel gave the flow's socket.
class Echo6Flow : public TargetFlow {
 public:
  ~Echo6Flow() override { allowPingSockets(false); }
  bool open(Tun& tun) override {
    if (!allowPingSockets()) return false;
    if (exchange(tun, 0) != "") return false;
    const std::vector<uint16_t> ids = echoSocketIdentifiers6();
    if (ids.size() != 1) return false;
    m_id = ids[0];
    return true;
  }
  // From a foreign address and from the loopback one, to the loopback address.
  std::vector<std::string> attack() const override {
    return {"icmp", "::1", text6(OTHER_PEER_ADDRESS6), "::1"};
  }
  Bytes foreign(int round, int i) const override {
    Bytes message = payloadOf(8 + size_t(i * 13 % 200), uint8_t(round + i));
    message[0] = 129;  // echo reply; the kernel writes the checksum
    message[1] = 0;
    put16(message, 2, 0);
    put16(message, 4, m_id);
    put16(message, 6, uint16_t(1000 + round * 100 + i));
    return message;
  }
  std::string exchange(Tun& tun, int round) override {
    const uint16_t sequence = uint16_t(round + 1);
    const Bytes request = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, TARGET_APP_ID, sequence, 56);
    if (!tun.write(request)) return "the request could not be written";
    const Bytes data(request.begin() + 48, request.end());
    return onlyPacket(tun, [&](const Bytes& p) {
      return p.size() == request.size() && (p[0] >> 4) == 6 && get16(p, 4) == p.size() - 40 &&
             p[6] == 58 && std::equal(p.begin() + 8, p.begin() + 24, PEER_ADDRESS6.bytes) &&
             std::equal(p.begin() + 24, p.begin() + 40, APP_ADDRESS6.bytes) && p[40] == 129 &&
             p[41] == 0 && get16(p, 44) == TARGET_APP_ID && get16(p, 46) == sequence &&
             fold(transportSum6(p, p.size() - 40)) == 0xFFFF &&
             Bytes(p.begin() + 48, p.end()) == data;
    });
  }
  std::string sameSocket(Tun&) override {
    const std::vector<uint16_t> ids = echoSocketIdentifiers6();
    if (ids == std::vector<uint16_t>{m_id}) return "";
    return std::to_string(ids.size()) + " echo sockets, not only the flow's first";
  }

 private:
  uint16_t m_id = 0;
};

struct FlowUnderFire {
  const char* name;
  std::unique_ptr<TargetFlow> (*make)();
  ErrorStorage::ErrorType counted;
};

// Another process sprays a flow's socket, in rounds, while the flow's peer answers it
// after each: the relay drops and counts every foreign datagram, each genuine answer comes
// out of the TUN device whole and exact and nothing else does, and the flow keeps its
// socket throughout.
TEST_F(Lifecycle, AnotherProcessAimingAtAFlowsSocketIsDroppedAndTheFlowGoesOn) {
  constexpr int kRounds = 8;
  constexpr int kPerRound = 24;
  const FlowUnderFire cases[] = {
      {"an IPv6 UDP flow", [] { return std::unique_ptr<TargetFlow>(new Udp6Flow); },
       ErrorStorage::ERR_UDP_FOREIGN_ANSWER},
      {"an ICMPv6 echo flow", [] { return std::unique_ptr<TargetFlow>(new Echo6Flow); },
       ErrorStorage::ERR_ICMP_FOREIGN_REPLY},
  };
  for (const FlowUnderFire& c : cases) {
    SCOPED_TRACE(c.name);
    kpxlog_capture_begin();
    std::unique_ptr<TargetFlow> flow = c.make();
    RelayThread relay(tun.tunFd(), host().env());
    TunThread tunLoop(tun.tunFd(), host().env());
    ASSERT_TRUE(waitFor(bothUp));
    ASSERT_TRUE(flow->open(tun));
    Tally counted;
    const int protectedBefore = protectCalls.load();
    HostileApp app(flow->attack());
    const std::string ready = app.line();
    if (ready.rfind("raw: ", 0) == 0 && ready.find(strerror(EPERM)) != std::string::npos)
      GTEST_SKIP() << "no raw ICMPv6 socket for another process here: " << ready;
    ASSERT_EQ(ready, "ready");
    uint32_t sprayed = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (int i = 0; i < kPerRound; ++i) ASSERT_TRUE(app.send(flow->foreign(round, i)));
      sprayed += kPerRound;
      ASSERT_EQ(app.sent(), "sent " + std::to_string(sprayed));
      // The genuine answer goes while the foreign ones may still wait on the socket.
      EXPECT_EQ(flow->exchange(tun, round + 1), "");
      ASSERT_TRUE(waitFor([&] { return counted.at(c.counted, 0) >= sprayed; }))
          << counted.at(c.counted, 0) << " of " << sprayed << " counted";
    }
    EXPECT_EQ(app.finish(), 0);
    EXPECT_EQ(flow->sameSocket(tun), "");
    EXPECT_EQ(flow->exchange(tun, kRounds + 1), "") << "the flow answers after the spray";
    EXPECT_EQ(protectCalls.load(), protectedBefore) << "the flow never needed a new socket";
    for (const std::string& l : relayLog.lines()) EXPECT_NE(l.rfind(" -- CLOSED [", 0), 0u) << l;
    EXPECT_EQ(counted.mismatches({{c.counted, 0, sprayed}}), "");
    stopTun();
    stopRelay();
    relay.join();
    tunLoop.join();
    EXPECT_TRUE(tun.empty());
  }
}

}  // namespace
