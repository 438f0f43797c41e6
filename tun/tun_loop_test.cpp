// The TUN loop on a thread, with a SOCK_SEQPACKET socket pair standing in for the TUN
// device (one packet per read and write) and the test attached to the link as the relay,
// receiving the hand-off. Runs in a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/jni_utils.h"
#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "log/rate_limit.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/fake_jni.h"
#include "tests/support/log_lines.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/random_stops.h"
#include "tests/support/signals.h"
#include "tests/support/wait.h"
#include "tun/hooks.h"
#include "tun/kpx_hooks.h"
#include "tun/tcp_cache.h"
#include "tun/tun_handler.h"

extern "C" jlong JNICALL Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(JNIEnv*, jobject,
                                                                                 jint);
extern "C" jint JNICALL Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort(JNIEnv*, jobject,
                                                                                  jint);

namespace {

using namespace kpxtest;
using Clock = std::chrono::steady_clock;

const char* const TUN = tunLog.tag();
const char* const CACHE = cacheLog.tag();
const char* const PACKET = packetLog.tag();

constexpr uint32_t kServer = 0xC6336407;  // 198.51.100.7
constexpr Endpoint kApp{TUN_LOCAL_ADDRESS, 40000};
constexpr Endpoint kHttps{kServer, 443};
constexpr Endpoint kProxy{TUN_LOCAL_ADDRESS, TCP_PROXY_PORT};
constexpr uint16_t kSentinelPort = 50000;  // only ever used by sync()
constexpr int kReceiveTimeoutMs = kWaitMs;

const Bytes kMss{0x02, 0x04, 0x05, 0xB4};  // MSS 1460

std::vector<kpxlog::Line> loopLines() {
  std::vector<kpxlog::Line> out;
  for (const kpxlog::Line& l : kpxlog::captured())
    if (l.tag == TUN || l.tag == CACHE || l.tag == PACKET) out.push_back(l);
  return out;
}

kpxlog::Line tunLine(int prio, const std::string& text) {
  return {prio, TUN, text};
}

// What the hooks saw; reset by the fixture.
struct HookRecord {
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<JNIEnv*> startEnv{nullptr};
  std::atomic<jobject> startThiz{nullptr};
  std::atomic<int> startFd{-2};
  std::atomic<bool> liveAtStart{false};
  std::atomic<JNIEnv*> stopEnv{nullptr};
  std::atomic<int> stopSeconds{0};
  std::atomic<bool> stopFromStart{false};
  std::atomic<int> filtered{0};
  std::atomic<int> filterFd{-2};
  std::atomic<int> filterLength{0};
  std::atomic<int> filterResult{1};
};
HookRecord g_record;

void recordStart(JNIEnv* env, jobject thiz, int tunFd) {
  g_record.startEnv = env;
  g_record.startThiz = thiz;
  g_record.startFd = tunFd;
  g_record.liveAtStart = g_tunRuns.live();
  ++g_record.starts;
  if (g_record.stopFromStart)
    Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(env, thiz);
}

void recordStop(JNIEnv* env, int seconds) {
  g_record.stopEnv = env;
  g_record.stopSeconds = seconds;
  ++g_record.stops;
}

// Drops the application's packets from port 40000 when told to; the sentinel always passes.
int filterApp(unsigned char* packet, int length, int tunFd) {
  ++g_record.filtered;
  g_record.filterFd = tunFd;
  g_record.filterLength = length;
  const bool fromApp = length >= 22 && (packet[20] << 8 | packet[21]) == kApp.port;
  return fromApp ? g_record.filterResult.load() : 1;
}

void registerHooks(KpxOnStartHook onStart, KpxOnStopHook onStop, KpxPacketFilterHook filter) {
  const KpxHooks hooks{onStart, onStop, filter};
  kpxRegisterHooks(&hooks);
}

class TunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Counters{};
    LogRateLimiter::resetAll();
    JNIUtils::SocketException = loopJvm.localClass("java/net/SocketException");
    thiz = loopJvm.localClass("com/kestrin/kpx/NativeTunPacketHandler");
    g_record.starts = 0;
    g_record.stops = 0;
    g_record.filtered = 0;
    g_record.filterResult = 1;
    g_record.stopFromStart = false;
    registerHooks(recordStart, recordStop, nullptr);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tun), 0);
  }

  void TearDown() override {
    if (loop.joinable()) stopLoop();
    registerHooks(nullptr, nullptr, nullptr);
    for (int fd : {tun[0], tun[1]})
      if (fd >= 0) close(fd);
    if (relay < 0) return;
    udpLinkDetachRelay();
    udpLinkClose();
  }

  // The test stands where the relay stands: attached to the link, receiving what the loop
  // hands off.
  void bindRelay() {
    ASSERT_TRUE(udpLinkOpen());
    udpLinkAttachRelay();
    relay = udpLinkRelayFd();
  }

  void startLoop(int fd) {
    loop = std::thread([this, fd] {
      Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(loopEnv(), thiz, fd);
    });
  }
  void startLoop() { startLoop(tun[0]); }

  void stopLoop() {
    Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(stopJvm.env(), nullptr);
    loop.join();
  }

  // Waits, bounded, for a loop that ends by itself; false when it has not ended.
  bool joinLoop() {
    if (!tunLog.waitFor("Going Down")) return false;
    loop.join();
    return true;
  }

  JNIEnv* loopEnv() { return loopJvm.env(); }

  void send(const Bytes& packet) {
    ASSERT_EQ(write(tun[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  }

  // The packet, read as it is and with 14 bytes behind its length, reaches the relay as it
  // is both times, and nothing is written into the TUN device.
  void expectHandedOffAsItIs(const Bytes& packet) {
    Bytes withTrailer = packet;
    withTrailer.insert(withTrailer.end(), 14, 0xEE);
    for (const Bytes& read : {packet, withTrailer}) {
      send(read);
      EXPECT_EQ(receiveHandOff(), packet);
      sync();
    }
  }

  // The next packet that the loop writes, or nothing after five seconds.
  Bytes receive() { return receiveFrom(tun[1]); }
  Bytes receiveHandOff() { return receiveFrom(relay); }

  static Bytes receiveFrom(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReceiveTimeoutMs) != 1) return {};
    Bytes buffer(PACKET_BUFFER_SIZE + 1);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }

  // Sends a packet that the loop redirects and expects it to be the next thing written:
  // whatever was sent before it has been fully handled, and wrote nothing.
  void sync() {
    send(tcpPacket({TUN_LOCAL_ADDRESS, kSentinelPort}, kHttps));
    const Bytes out = receive();
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(get16(out, 20), kSentinelPort);
    EXPECT_EQ(get16(out, 22), TCP_PROXY_PORT);
  }

  kpxtest::FakeJvm loopJvm;  // the Java thread that runs the loop
  kpxtest::FakeJvm stopJvm;  // the Java thread that stops it
  kpxlog::Capture capture;
  jobject thiz = nullptr;
  int tun[2] = {-1, -1};  // the loop's end, the test's end
  int relay = -1;
  std::thread loop;
};

// The application's packets as they enter, and what the proxy must receive.
struct RedirectCase {
  const char* name;
  TcpSpec spec;
};

const RedirectCase kRedirectCases[] = {
    {"syn with mss", {kApp, kHttps, 0x02, 0x5EED0001, 0, 0, kMss, {}}},
    {"ack with odd payload", {kApp, kHttps, 0x18, 0x5EED0002, 0xA0B0C0D0, 33, {}, {}}},
    {"ip options", {kApp, kHttps, 0x10, 0x5EED0003, 1, 0, {}, {0x01, 0x01, 0x01, 0x00}}},
    {"full buffer", {kApp, kHttps, 0x10, 0x5EED0004, 1, PACKET_BUFFER_SIZE - 40, {}, {}}},
};

TEST_F(TunLoopTest, AnApplicationsPacketReachesTheProxyAndTheTableKnowsItsDestination) {
  startLoop();
  for (const RedirectCase& c : kRedirectCases) {
    SCOPED_TRACE(c.name);
    TcpSpec toProxy = c.spec;
    toProxy.src = {REDIRECT_ADDRESS, kApp.port};
    toProxy.dst = kProxy;
    send(tcpPacket(c.spec));
    const Bytes out = receive();
    EXPECT_EQ(out, tcpPacket(toProxy));
    EXPECT_TRUE(ipChecksumOk(out));
    EXPECT_TRUE(transportChecksumOk(out));
  }
  TcpCacheEntry entry{};
  ASSERT_EQ(getCacheEntry(kApp.port, &entry), 1);
  EXPECT_EQ(entry.dstIP, kServer);
  EXPECT_EQ(entry.dstPort, 443);
  EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(stopJvm.env(), nullptr, 40000),
            static_cast<jlong>(0xC6336407000001BBull));
  stopLoop();
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(TunLoopTest, TheProxysAnswerComesBackFromTheRealPeer) {
  startLoop();
  send(tcpPacket(kApp, kHttps));
  receive();
  const TcpSpec answer{kProxy, {REDIRECT_ADDRESS, kApp.port}, 0x12, 0xFACE0001, 0x5EED0002, 0, kMss,
                       {}};
  TcpSpec toApp = answer;
  toApp.src = kHttps;
  toApp.dst = kApp;
  send(tcpPacket(answer));
  const Bytes out = receive();
  EXPECT_EQ(out, tcpPacket(toApp));
  EXPECT_TRUE(ipChecksumOk(out));
  EXPECT_TRUE(transportChecksumOk(out));
  stopLoop();
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(TunLoopTest, AnAnswerToAPortWithoutEntryIsDroppedAndCounted) {
  startLoop();
  send(tcpPacket(kProxy, {REDIRECT_ADDRESS, 41234}, 0x12));
  sync();
  stopLoop();
  const std::vector<kpxlog::Line> expected{
      tunLine(ANDROID_LOG_DEBUG, "Going Up"),
      {ANDROID_LOG_ERROR, CACHE,
       "UNKNOWN TcpCacheEntry queried in getCacheEntry for localPortKey=41234!!!"},
      tunLine(ANDROID_LOG_DEBUG, "    UNDETERMINED PACKET CASE in handleTCP!!!"),
      tunLine(ANDROID_LOG_DEBUG, "Going Down"),
  };
  EXPECT_EQ(loopLines(), expected);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 0, 1}}), "");
}

// The sound UDP packet and ICMP echo request of each family, from the application to a
// server.
struct HandOffFamily {
  const char* name;
  Bytes udp;   // 48 bytes of data
  Bytes echo;  // 56 bytes of data
};

const Ipv6Address kServer6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};

const HandOffFamily& handOffFamily(int version) {
  static const HandOffFamily v4{"IPv4",
                                udpPacket({TUN_LOCAL_ADDRESS, 40500}, {kServer, 53}, payloadOf(48)),
                                icmpEcho(TUN_LOCAL_ADDRESS, kServer, 0x1234, 9, 56)};
  static const HandOffFamily v6{"IPv6",
                                udp6Packet(TUN_LOCAL_ADDRESS6, 40500, kServer6, 53, payloadOf(48)),
                                icmp6Echo(TUN_LOCAL_ADDRESS6, kServer6, 0x1234, 9, 56)};
  return version == 6 ? v6 : v4;
}

// A UDP packet and an ICMP (ICMPv6) echo request go to the relay as they are, as far as
// their total length (40 + payload length) says.
TEST_F(TunLoopTest, AUdpPacketOrAnEchoRequestGoesToTheRelayAsOneDatagramOfItsTotalLength) {
  bindRelay();
  startLoop();
  for (int version : {4, 6}) {
    const HandOffFamily& f = handOffFamily(version);
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.udp.size(), version == 6 ? 96u : 76u);
    EXPECT_EQ(f.echo.size(), version == 6 ? 104u : 84u);
    for (const Bytes& packet : {f.udp, f.echo}) expectHandedOffAsItIs(packet);
  }
  stopLoop();
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A spoilt UDP packet or echo request, or what the tunnel does not carry, is counted and
// stays: nothing reaches the relay. Each case spoils its family's sound packet.
TEST_F(TunLoopTest, ASpoiltUdpPacketOrEchoRequestOrWhatIsNotCarriedStays) {
  struct Case {
    const char* name;
    int version;
    bool echo;  // spoils the echo request, else the UDP packet
    void (*spoil)(Bytes&);
    kpxtest::Cell counted;
    size_t packetLines;  // lines of the packet view (tag "[NDK] Packet")
  };
  // The ICMP checksum over the message behind a 20-byte header.
  static const auto fixIcmp = [](Bytes& p) {
    put16(p, 22, 0);
    put16(p, 22, internetChecksum(p.data() + 20, p.size() - 20));
  };
  const Case cases[] = {
      {"a wrong UDP checksum",
       4,
       false,
       [](Bytes& p) { p[40] ^= 0x80; },
       {ErrorStorage::ERR_INVALID_PACKET, 0, 1},
       1},
      {"a wrong UDP checksum",
       6,
       false,
       [](Bytes& p) { p[60] ^= 0x80; },
       {ErrorStorage::ERR_INVALID_PACKET, 6, 1},
       1},
      {"no UDP checksum",
       6,
       false,
       [](Bytes& p) { put16(p, 46, 0); },
       {ErrorStorage::ERR_INVALID_PACKET, 6, 1},
       1},
      {"an echo request with a wrong checksum",
       4,
       true,
       [](Bytes& p) { p.back() ^= 1; },
       {ErrorStorage::ERR_INVALID_PACKET, 0, 1},
       0},
      {"an echo request with a wrong checksum",
       6,
       true,
       [](Bytes& p) { p.back() ^= 1; },
       {ErrorStorage::ERR_IPV6_NOT_CARRIED, 58, 1},
       0},
      {"an echo reply",
       6,
       true,
       [](Bytes& p) { p[40] = 129; },
       {ErrorStorage::ERR_IPV6_NOT_CARRIED, 58, 1},
       0},
      {"a timestamp request",
       4,
       true,
       [](Bytes& p) {
         p[20] = 13;
         fixIcmp(p);
       },
       {ErrorStorage::ERR_INVALID_PACKET, 0, 1},
       0},
      {"an echo request of code 1",
       4,
       true,
       [](Bytes& p) {
         p[21] = 1;
         fixIcmp(p);
       },
       {ErrorStorage::ERR_INVALID_PACKET, 0, 1},
       0},
      {"a neighbour solicitation",
       6,
       true,
       [](Bytes& p) { p[40] = 135; },
       {ErrorStorage::ERR_IPV6_NOT_CARRIED, 58, 1},
       0},
      {"hop-by-hop options",
       6,
       false,
       [](Bytes& p) { p[6] = 0; },
       {ErrorStorage::ERR_IPV6_NOT_CARRIED, 0, 1},
       0},
      {"a fragment header",
       6,
       false,
       [](Bytes& p) { p[6] = 44; },
       {ErrorStorage::ERR_IPV6_NOT_CARRIED, 44, 1},
       0},
      {"ICMPv6",
       6,
       false,
       [](Bytes& p) { p[6] = 58; },
       {ErrorStorage::ERR_IPV6_NOT_CARRIED, 58, 1},
       0},
  };
  bindRelay();
  startLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(handOffFamily(c.version).name) + ": " + c.name);
    const HandOffFamily& f = handOffFamily(c.version);
    Bytes p = c.echo ? f.echo : f.udp;
    c.spoil(p);
    const size_t linesBefore = kpxlog::captured(PACKET).size();
    send(p);
    sync();
    char datagram[64];
    EXPECT_EQ(recv(relay, datagram, sizeof datagram, MSG_DONTWAIT), -1);
    EXPECT_EQ(Counters().mismatches({c.counted}), "");
    EXPECT_EQ(kpxlog::captured(PACKET).size() - linesBefore, c.packetLines);
  }
  stopLoop();
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(TunLoopTest, PacketsThatFailValidationAreCountedAndDropped) {
  bindRelay();
  Bytes badTcp = tcpPacket({kApp, kHttps, 0x18, 1, 0, 10, {}, {}});
  badTcp.back() ^= 0x01;
  Bytes badIp = tcpPacket(kApp, kHttps);
  badIp[8] = 63;  // TTL changed, header checksum not
  Bytes truncated = tcpPacket({kApp, kHttps, 0x18, 1, 0, 10, {}, {}});
  truncated.pop_back();
  // Spoilt UDP packets and ICMP stand in ASpoiltUdpPacketOrEchoRequestOrWhatIsNotCarriedStays.
  const Bytes cases[] = {badTcp, badIp, truncated, Bytes(19, 0x45)};
  startLoop();
  for (const Bytes& packet : cases) send(packet);
  sync();
  stopLoop();
  char datagram[64];
  EXPECT_EQ(recv(relay, datagram, sizeof datagram, MSG_DONTWAIT), -1) << "nothing is handed off";
  EXPECT_EQ(kpxlog::captured(PACKET).size(), 2u) << "IP and TCP checksum lines";
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 0, 4}}), "");
}

// A queue of packets is read after one wait and each is handled in order; the descriptor,
// made non-blocking for the run, goes back to the host with the flags it had, whichever
// they were.
TEST_F(TunLoopTest, AQueueIsReadInOrderAndTheDescriptorKeepsTheHostsFlags) {
  for (const bool hostNonBlocking : {false, true}) {
    SCOPED_TRACE(hostNonBlocking ? "host's descriptor non-blocking" : "host's descriptor blocking");
    const int hostFlags = fcntl(tun[0], F_GETFL);
    ASSERT_GE(hostFlags, 0);
    const int flags = hostNonBlocking ? hostFlags | O_NONBLOCK : hostFlags & ~O_NONBLOCK;
    ASSERT_EQ(fcntl(tun[0], F_SETFL, flags), 0);
    // Queued before the loop runs: its first wait finds them all.
    constexpr int kQueued = 150;
    for (int i = 0; i < kQueued; ++i) {
      TcpSpec spec{kApp, kHttps, 0x10, static_cast<uint32_t>(0x5EED1000 + i), 1, 100, {}, {}};
      send(tcpPacket(spec));
    }
    startLoop();
    int inOrder = 0;
    for (int i = 0; i < kQueued; ++i) {
      const Bytes out = receive();
      if (out.size() >= 28 && get32(out, 24) == static_cast<uint32_t>(0x5EED1000 + i)) ++inOrder;
    }
    EXPECT_EQ(inOrder, kQueued);
    stopLoop();
    EXPECT_EQ(fcntl(tun[0], F_GETFL), flags);
    ASSERT_EQ(fcntl(tun[0], F_SETFL, hostFlags), 0);
  }
}

// A TUN device never reads empty: an empty read is a failed read, with detail 0.
TEST_F(TunLoopTest, AnEmptyReadIsAFailedRead) {
  startLoop();
  ASSERT_EQ(write(tun[1], "", 0), 0);
  sync();
  stopLoop();
  EXPECT_EQ(tunLog.count("read has failed: nothing read"), 1u);
  EXPECT_EQ(loopLines().size(), 3u);  // Going Up, the failure, Going Down
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TUN_READ, 0, 1}}), "");
}

// Descriptors that are always readable and always read empty would keep the loop busy
// for good: the failure budget ends the run at the twelfth empty read.
TEST_F(TunLoopTest, ADescriptorThatOnlyReadsEmptyEndsTheRun) {
  char path[] = "/tmp/kpx-empty-tun.XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  const int devNull = open("/dev/null", O_RDWR);
  ASSERT_GE(devNull, 0);
  for (int fd : {devNull, file}) {
    SCOPED_TRACE(fd == devNull ? "/dev/null" : "an empty regular file");
    kpxlog::Capture fresh;
    loopJvm.thrown.clear();
    loopJvm.pending.clear();
    startLoop(fd);
    ASSERT_TRUE(joinLoop());
    EXPECT_EQ(tunLog.count("read has failed: nothing read"), 12u);
    ASSERT_EQ(loopJvm.thrown.size(), 1u);
    EXPECT_EQ(loopJvm.thrown[0].cls, "java/net/SocketException");
    EXPECT_EQ(loopJvm.thrown[0].message, "TUN read failed");
    EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TUN_READ, 0, 12}}), "");
  }
  close(devNull);
  close(file);
}

TEST_F(TunLoopTest, AFilterSeesEveryPacketAndDropsSilently) {
  registerHooks(recordStart, recordStop, filterApp);
  const Bytes syn = tcpPacket(kApp, kHttps);
  startLoop();
  g_record.filterResult = 0;
  send(syn);
  sync();
  EXPECT_EQ(g_record.filtered.load(), 2);
  g_record.filterResult = 1;
  send(syn);
  EXPECT_EQ(receive(), tcpPacket({REDIRECT_ADDRESS, kApp.port}, kProxy));
  EXPECT_EQ(g_record.filterFd.load(), tun[0]);
  EXPECT_EQ(g_record.filterLength.load(), 40);
  stopLoop();
  EXPECT_EQ(loopLines().size(), 2u);
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(TunLoopTest, AFilterInstalledDuringARunAppliesFromTheNextPacket) {
  const Bytes syn = tcpPacket(kApp, kHttps);
  const Bytes toProxy = tcpPacket({REDIRECT_ADDRESS, kApp.port}, kProxy);
  startLoop();
  send(syn);
  EXPECT_EQ(receive(), toProxy);
  g_record.filterResult = 0;
  registerHooks(recordStart, recordStop, filterApp);
  send(syn);
  sync();
  registerHooks(recordStart, recordStop, nullptr);
  send(syn);
  EXPECT_EQ(receive(), toProxy);
  stopLoop();
  EXPECT_EQ(g_record.filtered.load(), 2);
}

TEST_F(TunLoopTest, TheHooksSeeTheirThreadsAndTheStopEndsTheRunWithinASecond) {
  bindRelay();
  const std::vector<int> before = openDescriptors();
  startLoop();
  sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop waits again
  const auto stopAt = Clock::now();
  stopLoop();
  const auto took = Clock::now() - stopAt;
  EXPECT_LT(took, std::chrono::milliseconds(2500));  // one wait of a second, with room
  EXPECT_EQ(loopLines().back(), tunLine(ANDROID_LOG_DEBUG, "Going Down"));
  EXPECT_EQ(g_record.starts.load(), 1);
  EXPECT_EQ(g_record.startEnv.load(), loopEnv());
  EXPECT_EQ(g_record.startThiz.load(), thiz);
  EXPECT_EQ(g_record.startFd.load(), tun[0]);
  EXPECT_TRUE(g_record.liveAtStart.load()) << "onStart runs once a stop can end the run";
  EXPECT_EQ(g_record.stops.load(), 1);
  EXPECT_EQ(g_record.stopEnv.load(), stopJvm.env());
  EXPECT_EQ(g_record.stopSeconds.load(), 1);
  EXPECT_FALSE(g_tunRuns.live());
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(loopJvm.thrown.empty());
}

TEST_F(TunLoopTest, AStopDuringOnStartEndsThatRun) {
  g_record.stopFromStart = true;
  startLoop();
  ASSERT_TRUE(joinLoop());
  EXPECT_EQ(g_record.stops.load(), 1);
  EXPECT_EQ(loopLines(), (std::vector<kpxlog::Line>{tunLine(ANDROID_LOG_DEBUG, "Going Up"),
                                                    tunLine(ANDROID_LOG_DEBUG, "Going Down")}));
}

TEST_F(TunLoopTest, AStopBeforeTheStartIsForgotten) {
  Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(stopJvm.env(), nullptr);
  startLoop();
  sync();
  sync();  // the first turn's stop test has passed
  EXPECT_EQ(tunLog.count("Going Down"), 0u);
  stopLoop();
}

// poll is never restarted after a signal handler, whatever SA_RESTART says. Each signal
// is handled before the next is sent.
TEST_F(TunLoopTest, SignalsAreNoFailures) {
  CountedSignal usr1;
  ASSERT_TRUE(usr1.ok());
  startLoop();
  sync();
  for (int i = 0; i < 3 * static_cast<int>(FAILURE_LIMIT); ++i)
    ASSERT_TRUE(usr1.deliver(loop.native_handle())) << "signal " << i;
  sync();
  stopLoop();
  EXPECT_EQ(loopLines().size(), 2u);  // Going Up, Going Down
  EXPECT_TRUE(loopJvm.thrown.empty());
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(TunLoopTest, ASecondRunKeepsTheTable) {
  startLoop();
  send(tcpPacket({TUN_LOCAL_ADDRESS, 40002}, {kServer, 8443}));
  receive();
  stopLoop();
  startLoop();
  sync();
  sync();
  send(tcpPacket(kProxy, {REDIRECT_ADDRESS, 40002}, 0x10));
  EXPECT_EQ(receive(), tcpPacket({kServer, 8443}, {TUN_LOCAL_ADDRESS, 40002}, 0x10));
  stopLoop();
  EXPECT_EQ(tunLog.count("Going Up"), 2u);
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(TunLoopTest, ATunDescriptorAbove1024Works) {
  DescriptorLimit raised(1501);
  if (!raised.ok()) GTEST_SKIP() << "hard limit below 1501";
  ASSERT_EQ(dup2(tun[0], 1500), 1500);
  registerHooks(recordStart, recordStop, filterApp);
  startLoop(1500);
  send(tcpPacket(kApp, kHttps));
  EXPECT_EQ(receive(), tcpPacket({REDIRECT_ADDRESS, kApp.port}, kProxy));
  EXPECT_EQ(g_record.filterFd.load(), 1500);
  stopLoop();
  close(1500);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// The wait fails at once on a descriptor that is not open, so the budget runs out in one
// run; what was counted before the run, and whether it was pulled, decides how soon.
struct BudgetCase {
  const char* name;
  int countedBefore;
  int detailBefore;
  bool pulledBefore;
  unsigned int failuresInRun;
};

TEST_F(TunLoopTest, TheTwelfthWaitFailureOfACellEndsTheLoop) {
  const BudgetCase cases[] = {
      {"fresh", 0, EBADF, false, 12},
      {"five counted before", 5, EBADF, false, 7},
      {"eleven counted, then pulled", 11, EBADF, true, 12},
      {"another errno counts apart", 11, EINVAL, false, 12},
  };
  const int fd = unusedDescriptor();
  ASSERT_GE(fd, 0);
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Counters{};
    loopJvm.thrown.clear();
    kpxlog_capture_begin();
    for (int i = 0; i < c.countedBefore; ++i)
      ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_SELECT, c.detailBefore);
    if (c.pulledBefore) Counters{};
    startLoop(fd);
    ASSERT_TRUE(joinLoop());
    EXPECT_EQ(tunLog.count(std::string("select has failed: ") + strerror(EBADF)), c.failuresInRun);
    EXPECT_EQ(loopLines().back(), tunLine(ANDROID_LOG_DEBUG, "Going Down"));
    ASSERT_EQ(loopJvm.thrown.size(), 1u);
    EXPECT_EQ(loopJvm.thrown[0].cls, "java/net/SocketException");
    EXPECT_EQ(loopJvm.thrown[0].message, "TUN select failed");
    const Counters counted;
    const unsigned int before = c.pulledBefore ? 0 : c.countedBefore;
    if (c.detailBefore == EBADF) {
      EXPECT_EQ(
          counted.mismatches({{ErrorStorage::ERR_TUN_SELECT, EBADF, before + c.failuresInRun}}),
          "");
    } else {
      EXPECT_EQ(counted.mismatches({{ErrorStorage::ERR_TUN_SELECT, EBADF, c.failuresInRun},
                                    {ErrorStorage::ERR_TUN_SELECT, c.detailBefore, before}}),
                "");
    }
    EXPECT_FALSE(g_tunRuns.live());
  }
}

TEST_F(TunLoopTest, ANegativeDescriptorFailsLikeAClosedOne) {
  startLoop(-1);
  ASSERT_TRUE(joinLoop());
  EXPECT_EQ(tunLog.count(std::string("select has failed: ") + strerror(EBADF)), 12u);
  ASSERT_EQ(loopJvm.thrown.size(), 1u);
  EXPECT_EQ(loopJvm.thrown[0].message, "TUN select failed");
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TUN_SELECT, EBADF, 12}}), "");
}

// A directory is always readable and every read of it fails.
TEST_F(TunLoopTest, TheTwelfthReadFailureEndsTheLoop) {
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  startLoop(dir);
  ASSERT_TRUE(joinLoop());
  close(dir);
  EXPECT_EQ(tunLog.count(std::string("read has failed: ") + strerror(EISDIR)), 12u);
  ASSERT_EQ(loopJvm.thrown.size(), 1u);
  EXPECT_EQ(loopJvm.thrown[0].cls, "java/net/SocketException");
  EXPECT_EQ(loopJvm.thrown[0].message, "TUN read failed");
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TUN_READ, EISDIR, 12}}), "");
}

TEST_F(TunLoopTest, AFailureWhileAStopIsRequestedEndsTheLoopUncounted) {
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  const struct {
    int fd;
    std::string line;
  } cases[] = {
      {unusedDescriptor(), std::string("select has failed: ") + strerror(EBADF)},
      {dir, std::string("read has failed: ") + strerror(EISDIR)},
  };
  g_record.stopFromStart = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    kpxlog_capture_begin();
    startLoop(c.fd);
    ASSERT_TRUE(joinLoop());
    EXPECT_EQ(loopLines(), (std::vector<kpxlog::Line>{tunLine(ANDROID_LOG_DEBUG, "Going Up"),
                                                      tunLine(ANDROID_LOG_ERROR, c.line),
                                                      tunLine(ANDROID_LOG_DEBUG, "Going Down")}));
  }
  close(dir);
  EXPECT_TRUE(loopJvm.thrown.empty());
  EXPECT_EQ(Counters().mismatches({}), "");
}

// The descriptor goes away under the running loop, while it waits: closed, every later wait
// fails; replaced by a directory, every later read fails. Either way the budget runs out
// within about a second and the loop raises and ends.
TEST_F(TunLoopTest, ATunDescriptorTakenAwayUnderTheLoopEndsItWithAnException) {
  const struct {
    const char* name;
    bool replace;
    std::string line;
    const char* message;
    ErrorStorage::ErrorType type;
    int error;
  } cases[] = {
      {"closed", false, std::string("select has failed: ") + strerror(EBADF), "TUN select failed",
       ErrorStorage::ERR_TUN_SELECT, EBADF},
      {"replaced by a directory", true, std::string("read has failed: ") + strerror(EISDIR),
       "TUN read failed", ErrorStorage::ERR_TUN_READ, EISDIR},
  };
  // An idle wait has no timeout, so the loop finds out at the next event, here the next
  // packet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (tun[0] < 0) {
      close(tun[1]);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tun), 0);
    }
    Counters{};
    loopJvm.thrown.clear();
    kpxlog_capture_begin();
    startLoop();
    sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop waits again
    // Taken away as a careless host would, from another thread and with no warning: the raw
    // system calls, since the sanitizer's model of a descriptor would (rightly) call any
    // close under a reader a race, and that race is what the case is about.
    if (c.replace) {
      const int dir = open("/", O_RDONLY | O_DIRECTORY);
      ASSERT_EQ(syscall(SYS_dup3, dir, tun[0], 0), tun[0]);
      close(dir);
    } else {
      ASSERT_EQ(syscall(SYS_close, tun[0]), 0);
      tun[0] = -1;
    }
    send(tcpPacket({TUN_LOCAL_ADDRESS, kSentinelPort}, kHttps));
    ASSERT_TRUE(joinLoop());
    EXPECT_EQ(tunLog.count(c.line), 12u);
    ASSERT_EQ(loopJvm.thrown.size(), 1u);
    EXPECT_EQ(loopJvm.thrown[0].cls, "java/net/SocketException");
    EXPECT_EQ(loopJvm.thrown[0].message, c.message);
    EXPECT_EQ(Counters().mismatches({{c.type, c.error, 12}}), "");
  }
}

// The proxy's threads look up connections through the Java native while the loop stores
// new ones: every port opens two connections, to two destinations, and sends on both in
// turn. The first keeps its port, the second reaches the proxy from another one. A
// connection whose packet the proxy has received is always found, with its original port;
// no lookup ever sees an entry that mixes two destinations.
TEST_F(TunLoopTest, TheProxyFindsEveryConnectionWhileTheLoopStoresOthers) {
  constexpr int kPorts = 200;
  constexpr int kRounds = 10;
  constexpr uint16_t kFirstPort = 20000;
  kpxlog_capture_end();  // the readers' misses would fill it
  const auto destination = [](uint16_t port, int round) {
    return round % 2 == 0 ? Endpoint{0xC0000200u | (port & 0xFFu), uint16_t(port ^ 0x1111)}
                          : Endpoint{0xC6336400u | (port & 0xFFu), uint16_t(port + 7)};
  };
  const auto packed = [](Endpoint e) {
    return static_cast<jlong>((static_cast<uint64_t>(e.ip) << 32) | e.port);
  };
  const auto oneOfBoth = [&](uint16_t port, jlong found) {
    return found == packed(destination(port, 0)) || found == packed(destination(port, 1));
  };
  startLoop();
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      uint32_t x = 2463534242u + r;
      while (!done.load()) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint16_t port = static_cast<uint16_t>(kFirstPort + x % kPorts);
        const jlong found =
            Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(nullptr, nullptr, port);
        if (found != 0 && !oneOfBoth(port, found)) ++mixed;
        ++lookups;
      }
    });
  }
  // The stores begin once the readers are reading, however late a busy machine runs them.
  EXPECT_TRUE(waitUntil([&] { return lookups.load() > 0; }));
  std::thread applications([&] {
    for (int round = 0; round < kRounds; ++round)
      for (uint16_t port = kFirstPort; port < kFirstPort + kPorts; ++port)
        send(tcpPacket({TUN_LOCAL_ADDRESS, port}, destination(port, round)));
  });
  int missing = 0;
  int received = 0;
  std::vector<uint16_t> secondPorts(kPorts, 0);  // the proxy-side port of each second one
  for (; received < kPorts * kRounds; ++received) {
    const Bytes out = receive();
    if (out.size() != 40) break;
    // One sender, in order: the packet's round and application port follow from its place.
    const int round = received / kPorts;
    const uint16_t app = static_cast<uint16_t>(kFirstPort + received % kPorts);
    const uint16_t port = get16(out, 20);
    if (round % 2 == 1) {
      EXPECT_NE(port, app) << "the second connection of a port reaches the proxy from another";
      if (secondPorts[app - kFirstPort] == 0) secondPorts[app - kFirstPort] = port;
      EXPECT_EQ(port, secondPorts[app - kFirstPort]) << "and always the same one";
    } else {
      EXPECT_EQ(port, app) << "the first connection keeps its port";
    }
    if (Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(stopJvm.env(), nullptr, port) !=
            packed(destination(app, round)) ||
        Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort(stopJvm.env(), nullptr, port) !=
            app)
      ++missing;
  }
  applications.join();
  done = true;
  for (std::thread& t : readers) t.join();
  stopLoop();
  EXPECT_EQ(received, kPorts * kRounds);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  for (uint16_t port = kFirstPort; port < kFirstPort + kPorts; ++port) {
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(nullptr, nullptr, port),
              packed(destination(port, 0)));
    const uint16_t second = secondPorts[port - kFirstPort];
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(nullptr, nullptr, second),
              packed(destination(port, 1)));
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort(nullptr, nullptr, second),
              port);
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

std::atomic<bool> g_started{false};
void signalStart(JNIEnv*, jobject, int) {
  g_started = true;
}

// Stops from another thread at random moments: while the run is being set up (just after
// onStart), while the loop waits, and while it is busy with a stream of packets. Every run
// ends within about a second of its stop, raises nothing and leaves no descriptor open.
TEST_F(TunLoopTest, StopsAtRandomMomentsEndEveryRunPromptly) {
  registerHooks(signalStart, recordStop, nullptr);
  const Bytes syn = tcpPacket(kApp, kHttps);
  const StopScenario scenario{
      tunLog,
      [&](StopMoment moment) {
        g_record.stops = 0;
        g_started = false;
        startLoop();
        // A stop before startTunHandling has been entered is forgotten, by design: every
        // moment is measured from onStart on.
        if (!waitForFlag(g_started)) return false;
        if (moment == StopMoment::kWaiting) sync();
        return true;
      },
      [&] {
        // The application end never blocks, so the stream ends with the run.
        unsigned char sink[PACKET_BUFFER_SIZE];
        ::send(tun[1], syn.data(), syn.size(), MSG_DONTWAIT);
        while (recv(tun[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      },
      [&] { Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(stopJvm.env(), nullptr); },
      [&] {
        loop.join();
        while (recv(tun[1], nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        }
      },
      [] {
        EXPECT_EQ(g_record.stops.load(), 1);
        EXPECT_FALSE(g_tunRuns.live());
      },
  };
  runRandomStops({{"during set-up", StopMoment::kSetUp, 6, 300},
                  {"while waiting", StopMoment::kWaiting, 3, 20000},
                  {"while busy", StopMoment::kBusy, 30, 20000}},
                 scenario);
  EXPECT_TRUE(loopJvm.thrown.empty());
  EXPECT_EQ(Counters().mismatches({}), "");
}

std::atomic<int> g_filterACalls{0};
std::atomic<int> g_filterBCalls{0};
std::atomic<int> g_stopACalls{0};
std::atomic<int> g_stopBCalls{0};
int passA(unsigned char*, int, int) {
  ++g_filterACalls;
  return 1;
}
int passB(unsigned char*, int, int) {
  ++g_filterBCalls;
  return 1;
}
void stopA(JNIEnv*, int) {
  ++g_stopACalls;
}
void stopB(JNIEnv*, int) {
  ++g_stopBCalls;
}

// Another thread replaces the hooks again and again while packets stream through the loop:
// each packet is seen by exactly one filter and passes, and the stop calls the onStop hook
// that was installed last. A filter is in place before the first packet, and each batch of
// packets goes in only once the hooks have been replaced since the batch before.
TEST_F(TunLoopTest, HooksReplacedDuringARunTakeEffectOnePacketAtATime) {
  constexpr int kBatches = 20;
  constexpr int kPerBatch = 100;
  constexpr int kPackets = kBatches * kPerBatch;
  g_filterACalls = 0;
  g_filterBCalls = 0;
  g_stopACalls = 0;
  g_stopBCalls = 0;
  registerHooks(recordStart, stopA, passA);
  startLoop();
  std::atomic<bool> done{false};
  std::atomic<int> replacements{0};
  std::thread replacer([&] {
    for (bool a = false; !done.load(); a = !a) {
      registerHooks(recordStart, a ? stopA : stopB, a ? passA : passB);
      ++replacements;
    }
    registerHooks(recordStart, stopB, passB);
  });
  std::atomic<int> batchesAfterReplacement{0};
  std::thread applications([&] {
    for (int batch = 0, seen = 0; batch < kBatches; ++batch) {
      if (waitUntil([&] { return replacements.load() > seen; })) ++batchesAfterReplacement;
      seen = replacements.load();
      for (int i = 0; i < kPerBatch; ++i)
        send(tcpPacket({TUN_LOCAL_ADDRESS, static_cast<uint16_t>(41000 + i % 10)}, kHttps));
    }
  });
  int received = 0;
  while (received < kPackets && receive().size() == 40) ++received;
  applications.join();
  done = true;
  replacer.join();
  stopLoop();
  EXPECT_EQ(received, kPackets);
  EXPECT_EQ(g_filterACalls + g_filterBCalls, kPackets);
  EXPECT_EQ(batchesAfterReplacement.load(), kBatches);
  EXPECT_EQ(g_stopACalls.load(), 0);
  EXPECT_EQ(g_stopBCalls.load(), 1);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A regular file as the TUN device: the loop reads the packet in it, writes its rewrite
// behind it, and then reads empty until the failure budget ends the run.
class TunFileTest : public TunLoopTest {
 protected:
  int packetFile(const Bytes& packet, int flags) {
    char path[] = "/tmp/kpx-tun-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    close(fd);
    const int reopened = open(path, flags);
    unlink(path);
    return reopened;
  }
};

TEST_F(TunFileTest, AFailedWriteIsCounted) {
  const int fd = packetFile(tcpPacket(kApp, kHttps), O_RDONLY);
  ASSERT_GE(fd, 0);
  startLoop(fd);
  const std::string line = std::string("Failed writing TCP to TUN: err=") + strerror(EBADF);
  EXPECT_TRUE(tunLog.waitFor(line));
  ASSERT_TRUE(joinLoop());
  close(fd);
  EXPECT_EQ(Counters().mismatches(
                {{ErrorStorage::ERR_TUN_TCP_WRITE, EBADF, 1}, {ErrorStorage::ERR_TUN_READ, 0, 12}}),
            "");
}

// The file size limit lets the write of a 440-byte packet put down only 300 bytes.
TEST_F(TunFileTest, AShortWriteCountsTheBytesWritten) {
  const Bytes packet = tcpPacket({kApp, kHttps, 0x18, 7, 1, 400, {}, {}});
  ASSERT_EQ(packet.size(), 440u);
  const int fd = packetFile(packet, O_RDWR);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 440 + 300;
  void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  startLoop(fd);
  const bool logged = tunLog.waitFor("Failed writing TCP to TUN: 300 < 440");
  const bool ended = joinLoop();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedHandler);
  EXPECT_TRUE(logged);
  ASSERT_TRUE(ended);
  Bytes written(300);
  EXPECT_EQ(pread(fd, written.data(), written.size(), 440), 300);
  close(fd);
  Bytes expected = tcpPacket({{REDIRECT_ADDRESS, kApp.port}, kProxy, 0x18, 7, 1, 400, {}, {}});
  expected.resize(300);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TUN_TCP_SHORT_WRITE, 300, 1},  // column 44
                                   {ErrorStorage::ERR_TUN_READ, 0, 12}}),
            "");
}

// No relay is attached to the link: every UDP packet is refused and counted.
TEST_F(TunLoopTest, AFailedHandOffIsCounted) {
  startLoop();
  const Bytes udp = udpPacket({TUN_LOCAL_ADDRESS, 40500}, {kServer, 53}, payloadOf(48));
  for (int i = 0; i < 10 && tunLog.count("Couldn't sent UDP packet!") == 0; ++i) {
    send(udp);
    sync();
  }
  stopLoop();
  const size_t failures = tunLog.count("Couldn't sent UDP packet!");
  EXPECT_GE(failures, 1u);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TUN_UDP_SEND, ECONNREFUSED,
                                    static_cast<unsigned int>(failures)}}),
            "");
}

// The run's stop descriptor cannot be made: no descriptor is left below the limit.
TEST_F(TunLoopTest, ASocketThatCannotBeCreatedEndsTheStart) {
  {
    NoFreeDescriptor none;
    ASSERT_TRUE(none.ok());
    Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(loopEnv(), thiz, tun[0]);
  }
  EXPECT_EQ(
      loopLines(),
      (std::vector<kpxlog::Line>{tunLine(ANDROID_LOG_ERROR, "Couldn't create UDP local socket!")}));
  ASSERT_EQ(loopJvm.thrown.size(), 1u);
  EXPECT_EQ(loopJvm.thrown[0].cls, "java/net/SocketException");
  EXPECT_EQ(loopJvm.thrown[0].message, "UDP control socket creation has failed");
  EXPECT_EQ(g_record.starts.load(), 1);
  EXPECT_EQ(g_record.stops.load(), 0);
  EXPECT_FALSE(g_tunRuns.live());
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_LOCAL_UDP_SOCKET, EMFILE, 1}}), "");
}

// The hand-off has no address: without the relay's control address in the namespace the
// loop still starts and hands its UDP packets over, and nothing is left open after it.
TEST_F(TunLoopTest, TheHandOffNeedsNoAddress) {
  ASSERT_EQ(std::system("ip addr del 172.21.39.91/32 dev lo"), 0);
  bindRelay();
  const std::vector<int> before = openDescriptors();
  startLoop();
  const Bytes udp = udpPacket({TUN_LOCAL_ADDRESS, 40501}, {kServer, 53}, payloadOf(20));
  send(udp);
  const Bytes handedOff = receiveHandOff();
  stopLoop();
  const std::vector<int> after = openDescriptors();
  ASSERT_EQ(std::system("ip addr add 172.21.39.91/32 dev lo"), 0);
  EXPECT_EQ(handedOff, udp);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(loopJvm.thrown.empty());
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST(TunConfigTest, ASecondConfigurationOverwritesTheOneRecord) {
  Java_com_kestrin_kpx_NativeTunPacketHandler_configureTunHandling(nullptr, nullptr, 1, 2, 3);
  TunConfig* first = g_tunConfig.load();
  ASSERT_NE(first, nullptr);
  Java_com_kestrin_kpx_NativeTunPacketHandler_configureTunHandling(nullptr, nullptr, -4, 5, 6);
  EXPECT_EQ(g_tunConfig.load(), first);
  EXPECT_EQ(first->values[0].load(), -4);
  EXPECT_EQ(first->values[1].load(), 5);
  EXPECT_EQ(first->values[2].load(), 6);
}

TEST(TunHooksTest, ARecordReplacesAllThreeAndNullChangesNothing) {
  registerHooks(recordStart, recordStop, filterApp);
  kpxRegisterHooks(nullptr);
  EXPECT_EQ(g_hooks.onStart.load(), &recordStart);
  EXPECT_EQ(g_hooks.onStop.load(), &recordStop);
  EXPECT_EQ(g_hooks.packetFilter.load(), &filterApp);
  registerHooks(nullptr, recordStop, nullptr);
  EXPECT_EQ(g_hooks.onStart.load(), nullptr);
  EXPECT_EQ(g_hooks.onStop.load(), &recordStop);
  EXPECT_EQ(g_hooks.packetFilter.load(), nullptr);
  registerHooks(nullptr, nullptr, nullptr);
}

}  // namespace
