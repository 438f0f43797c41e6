// The lifecycle of both loops as hosts and other apps drive it: starts while a run is live,
// reconnects (stop, then start at once on another thread), stop latency, idle wakeups,
// close-on-exec descriptors, and another process that sends commands to the control port
// or binds it. The TUN device is a datagram socket pair; everything runs in a private
// network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "link/run_slot.h"
#include "link/udp_link.h"
#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"
#include "tun/kpx_hooks.h"
#include "tun/tun_handler.h"
#include "udp/udp_cache.h"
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
bool udpWorks(Tun& tun, uint16_t peerPort, uint16_t srcPort) {
  const Bytes payload = payloadOf(40, uint8_t(srcPort));
  if (!tun.write(udpPacket(APP, srcPort, PEER_ADDRESS, peerPort, payload))) return false;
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

// With one idle flow the relay wakes for that flow's deadline only, and closes it then with
// no traffic to drive it.
TEST_F(Lifecycle, AnIdleFlowWakesTheRelayOnlyAtItsDeadline) {
  Peer peer(PEER_ADDRESS, 0);
  RelayThread relay(tun.tunFd(), host().env());
  TunThread tunLoop(tun.tunFd(), host().env());
  ASSERT_TRUE(waitFor(bothUp));
  ASSERT_TRUE(udpWorks(tun, peer.port(), 4501));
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
  std::printf("one idle flow closed after %.1f s; the relay woke %ld times meanwhile\n", seconds,
              wakeups);
  ASSERT_TRUE(closed);
  EXPECT_LE(wakeups, 4);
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

// Another app, as another process.
class HostileApp {
 public:
  explicit HostileApp(const char* command) {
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
    words.push_back(command);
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

}  // namespace
