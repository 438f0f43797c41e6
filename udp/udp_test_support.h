// Test support for the relay's unit tests: the fake Java host with its protection method,
// counters, log waiting, hand-built packets checked by an independent checksum, UDP peers
// on the namespace's loopback, and the relay on a thread of its own. Every address used
// here lies on lo inside the tests' private network namespace.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/error_storage.h"
#include "tests/fake_jni.h"

namespace udptest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t ip(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}
// Stand-ins for the Internet, held by lo in the namespace.
constexpr uint32_t APP_ADDRESS = ip(172, 21, 39, 91);
constexpr uint32_t PEER_ADDRESS = ip(198, 51, 100, 7);
constexpr uint32_t OTHER_PEER_ADDRESS = ip(203, 0, 113, 37);

// The fake VM, loaded, with a socket-protection method whose answer setProtectAnswer decides
// (true when unset). The first call also puts the stand-in addresses on lo.
kpxtest::FakeJvm& host();
// host(), with the protection answer unset and protectCalls 0; for a test's start.
kpxtest::FakeJvm& freshHost();
void setProtectAnswer(std::function<bool(int fd)> answer);
extern std::atomic<int> protectCalls;

// The counter matrix pulled (and so reset) at construction.
struct Counters {
  Counters();
  uint32_t at(ErrorStorage::ErrorType type, int detail) const;
  uint32_t row(ErrorStorage::ErrorType type) const;  // sum over every detail
  std::vector<unsigned int> cells;
};

// Texts of the captured lines with the relay's tag, and waiting for one.
std::vector<std::string> relayLines();
bool waitForLine(const std::string& text, int timeoutMs = 5000);
bool waitForLineStartingWith(const std::string& prefix, int timeoutMs = 5000);
size_t countLines(const std::string& text);

// RFC 1071 over big-endian words, written for the tests: 0 over a range holding its sum.
uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t sum = 0);

// An IPv4 packet with a UDP datagram, both checksums right.
Bytes udpPacket(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                const Bytes& payload);
Bytes payloadOf(size_t length, uint8_t seed = 1);

// A packet read back from the TUN side, decoded by hand.
struct TunPacket {
  uint32_t src = 0, dst = 0;
  uint16_t srcPort = 0, dstPort = 0, totalLength = 0, udpLength = 0;
  bool ipChecksumOk = false, udpChecksumOk = false;
  uint8_t protocol = 0;
  Bytes payload;
  size_t size = 0;  // bytes of the datagram
};
TunPacket decode(const Bytes& packet);

int udpSocket(uint32_t address, uint16_t port);  // bound, blocking
uint16_t localPort(int fd);
sockaddr_in endpoint(uint32_t address, uint16_t port);
bool sendTo(int fd, const Bytes& data, uint32_t address, uint16_t port);
// One datagram within timeoutMs; false when none came.
bool receive(int fd, Bytes& out, int timeoutMs, sockaddr_in* from = nullptr);

// The TUN device: a datagram socketpair; the relay writes into tunFd().
class Tun {
 public:
  Tun();
  ~Tun();
  int tunFd() const { return m_fds[0]; }
  bool read(Bytes& out, int timeoutMs = 3000) { return receive(m_fds[1], out, timeoutMs); }
  // A packet for whoever reads tunFd() (the TUN loop); an empty one reads as 0 bytes.
  bool write(const Bytes& packet);
  bool empty() const;

 private:
  int m_fds[2];
};

// The TUN loop's local UDP socket: on TUN_LOCAL_ADDRESS, connected to the control port,
// published in g_tunLocalUdpPort.
class TunLoop {
 public:
  TunLoop();
  ~TunLoop();
  bool send(const Bytes& datagram);
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// A peer that answers every datagram with answer(query) (an echo when unset), and records
// who sent.
class Peer {
 public:
  using Answer = std::function<Bytes(const Bytes&)>;
  Peer(uint32_t address, uint16_t port, Answer answer = nullptr);
  ~Peer();
  uint16_t port() const { return m_port; }
  int fd() const { return m_fd; }
  size_t received() const;
  std::vector<sockaddr_in> senders() const;
  bool waitForReceived(size_t count, int timeoutMs = 3000) const;

 private:
  void run();
  int m_fd;
  uint16_t m_port;
  Answer m_answer;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<sockaddr_in> m_senders;
  std::thread m_thread;
};

// startHandling on a thread of its own; stop() asks it to stop and joins.
class Relay {
 public:
  Relay(int tunFd, bool dnsRedirect = false, int dnsPort = 0, bool waitUp = true);
  ~Relay();
  void stop();
  std::thread& thread() { return m_thread; }

 private:
  std::thread m_thread;
};

// The descriptors open in the process, from /proc/self/fd.
std::vector<int> openFds();

// Bytes of heap in use by the process: the sanitizer allocator's count in a sanitized
// build, glibc's (mallinfo2) otherwise.
size_t heapInUse();

}  // namespace udptest
