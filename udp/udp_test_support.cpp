#include "udp/udp_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bridge/callbacks.h"
#include "bridge/jni_utils.h"
#include "common/net_constants.h"
#include "log/log_capture.h"
#include "tun/local_udp_port.h"
#include "udp/udp_hook_handler.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KPX_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KPX_SANITIZER_HEAP 1
#endif
#endif
#ifdef KPX_SANITIZER_HEAP
// The sanitizer runtimes' own count of the heap in use; not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace udptest {

std::atomic<int> protectCalls{0};

namespace {

std::function<bool(int fd)> protectAnswer;

constexpr const char* RELAY_TAG = "[NDK] UdpHookHandler";
std::mutex g_protectMutex;

kpxtest::FakeJvm* makeHost() {
  static kpxtest::FakeJvm jvm;
  jvm.addClass("com/kestrin/kpx/TestHost");
  jvm.addStaticMethod("com/kestrin/kpx/TestHost", "protect", "(I)Z");
  jvm.onBooleanCall = [](jclass, jmethodID, jint fd) -> jboolean {
    ++protectCalls;
    std::lock_guard<std::mutex> lock(g_protectMutex);
    return !protectAnswer || protectAnswer(fd) ? JNI_TRUE : JNI_FALSE;
  };
  JNI_OnLoad(jvm.vm(), nullptr);
  JNIUtils::configureSocketProtectionMethod(jvm.env(), jvm.localClass("com/kestrin/kpx/TestHost"),
                                            "protect");
  // More stand-ins for the Internet; the namespace is the tests' own.
  if (std::system("ip addr add 198.51.100.7/32 dev lo && ip addr add 9.9.9.9/32 dev lo") != 0)
    std::abort();
  return &jvm;
}

template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t(get16(p)) << 16) | get16(p + 2);
}

// The sum of the UDP pseudo-header, for internetChecksum's start value.
uint32_t pseudoHeaderSum(uint32_t src, uint32_t dst, uint16_t udpLength) {
  return (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 17 + udpLength;
}

}  // namespace

kpxtest::FakeJvm& host() {
  static kpxtest::FakeJvm* jvm = makeHost();
  return *jvm;
}

void setProtectAnswer(std::function<bool(int fd)> answer) {
  std::lock_guard<std::mutex> lock(g_protectMutex);
  protectAnswer = std::move(answer);
}

kpxtest::FakeJvm& freshHost() {
  kpxtest::FakeJvm& jvm = host();
  std::lock_guard<std::mutex> lock(g_protectMutex);
  protectAnswer = nullptr;
  protectCalls = 0;
  jvm.thrown.clear();
  jvm.pending.clear();
  return jvm;
}

Counters::Counters() : cells(ErrorStorage::kCounters) {
  ErrorStorage::getAndResetCounters(cells.data());
}
uint32_t Counters::at(ErrorStorage::ErrorType type, int detail) const {
  return cells[type * 256 + (detail & 0xff)];
}
uint32_t Counters::row(ErrorStorage::ErrorType type) const {
  uint32_t sum = 0;
  for (int d = 0; d < 256; ++d) sum += cells[type * 256 + d];
  return sum;
}

std::vector<std::string> relayLines() {
  std::vector<std::string> out;
  for (auto& line : kpxlog::captured(RELAY_TAG)) out.push_back(line.text);
  return out;
}
size_t countLines(const std::string& text) {
  size_t n = 0;
  for (auto& line : relayLines()) n += line == text;
  return n;
}
bool waitForLine(const std::string& text, int timeoutMs) {
  return waitUntil([&] { return countLines(text) > 0; }, timeoutMs);
}
bool waitForLineStartingWith(const std::string& prefix, int timeoutMs) {
  return waitUntil(
      [&] {
        for (auto& line : relayLines())
          if (line.rfind(prefix, 0) == 0) return true;
        return false;
      },
      timeoutMs);
}

uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += get16(data + i);
  if (length % 2) sum += uint32_t(data[length - 1]) << 8;
  while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
  return uint16_t(~sum);
}

Bytes udpPacket(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                const Bytes& payload) {
  const uint16_t udpLength = uint16_t(8 + payload.size());
  Bytes p(20 + udpLength, 0);
  p[0] = 0x45;
  put16(&p[2], uint16_t(p.size()));
  put16(&p[4], 0x1234);
  p[8] = 64;
  p[9] = 17;
  put32(&p[12], src);
  put32(&p[16], dst);
  put16(&p[10], internetChecksum(p.data(), 20));
  put16(&p[20], srcPort);
  put16(&p[22], dstPort);
  put16(&p[24], udpLength);
  if (!payload.empty()) std::memcpy(&p[28], payload.data(), payload.size());
  uint16_t sum = internetChecksum(&p[20], udpLength, pseudoHeaderSum(src, dst, udpLength));
  put16(&p[26], sum == 0 ? 0xffff : sum);
  return p;
}

Bytes payloadOf(size_t length, uint8_t seed) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

TunPacket decode(const Bytes& p) {
  TunPacket t;
  t.size = p.size();
  if (p.size() < 28) return t;
  t.protocol = p[9];
  t.totalLength = get16(&p[2]);
  t.src = get32(&p[12]);
  t.dst = get32(&p[16]);
  t.ipChecksumOk = (p[0] == 0x45) && internetChecksum(p.data(), 20) == 0;
  t.srcPort = get16(&p[20]);
  t.dstPort = get16(&p[22]);
  t.udpLength = get16(&p[24]);
  if (t.udpLength >= 8 && 20u + t.udpLength <= p.size()) {
    t.udpChecksumOk =
        internetChecksum(&p[20], t.udpLength, pseudoHeaderSum(t.src, t.dst, t.udpLength)) == 0;
    t.payload.assign(p.begin() + 28, p.begin() + 20 + t.udpLength);
  }
  return t;
}

sockaddr_in endpoint(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

int udpSocket(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = endpoint(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool sendTo(int fd, const Bytes& data, uint32_t address, uint16_t port) {
  sockaddr_in a = endpoint(address, port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         ssize_t(data.size());
}

bool receive(int fd, Bytes& out, int timeoutMs, sockaddr_in* from) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  out.resize(65536);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ssize_t n =
      recvfrom(fd, out.data(), out.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return false;
  out.resize(size_t(n));
  if (from) *from = a;
  return true;
}

Tun::Tun() {
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, m_fds) != 0) std::abort();
}
Tun::~Tun() {
  close(m_fds[0]);
  close(m_fds[1]);
}
bool Tun::write(const Bytes& packet) {
  return ::write(m_fds[1], packet.data(), packet.size()) == ssize_t(packet.size());
}
bool Tun::empty() const {
  pollfd p{m_fds[1], POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

TunLoop::TunLoop() : m_fd(udpSocket(TUN_LOCAL_ADDRESS, 0)) {
  sockaddr_in ctrl = endpoint(TUN_LOCAL_ADDRESS, UDP_CTRL_PORT);
  if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&ctrl), sizeof ctrl) != 0) std::abort();
  g_tunLocalUdpPort = localPort(m_fd);
}
TunLoop::~TunLoop() {
  g_tunLocalUdpPort = 0;
  close(m_fd);
}
bool TunLoop::send(const Bytes& datagram) {
  return ::send(m_fd, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
}

Peer::Peer(uint32_t address, uint16_t port, Answer answer)
    : m_fd(udpSocket(address, port)), m_answer(std::move(answer)) {
  if (m_fd < 0) std::abort();
  m_port = localPort(m_fd);
  m_thread = std::thread([this] { run(); });
}
Peer::~Peer() {
  m_stop = true;
  m_thread.join();
  close(m_fd);
}
void Peer::run() {
  Bytes query;
  sockaddr_in from{};
  while (!m_stop) {
    if (!receive(m_fd, query, 20, &from)) continue;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_senders.push_back(from);
    }
    Bytes reply = m_answer ? m_answer(query) : query;
    sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}
size_t Peer::received() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_senders.size();
}
std::vector<sockaddr_in> Peer::senders() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_senders;
}
bool Peer::waitForReceived(size_t count, int timeoutMs) const {
  return waitUntil([&] { return received() >= count; }, timeoutMs);
}

Relay::Relay(int tunFd, bool dnsRedirect, int dnsPort, bool waitUp) {
  JNIEnv* env = host().env();
  m_thread = std::thread([=] { startHandling(env, tunFd, dnsRedirect, dnsPort); });
  if (waitUp && !waitForLine("Going Up")) std::abort();
}
Relay::~Relay() {
  stop();
}
void Relay::stop() {
  if (!m_thread.joinable()) return;
  stopHandling();
  m_thread.join();
}

std::vector<int> openFds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

size_t heapInUse() {
#ifdef KPX_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace udptest
