// UDP sockets and peers on the test namespace's addresses, and datagram I/O with a bound
// wait. Every address used lies on lo inside the tests' private network namespace.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "packet/packet6.h"
#include "tests/support/packets.h"
#include "tests/support/wait.h"

namespace kpxtest {

// Stand-ins for the Internet, held by lo in the namespace (see javaHost()).
constexpr uint32_t PEER_ADDRESS = ip(198, 51, 100, 7);
constexpr uint32_t OTHER_PEER_ADDRESS = ip(203, 0, 113, 37);

sockaddr_in endpoint(uint32_t address, uint16_t port);
int udpSocket(uint32_t address, uint16_t port);  // bound, blocking; -1 on failure
uint16_t localPort(int fd);
bool sendTo(int fd, const Bytes& data, uint32_t address, uint16_t port);
// One datagram within timeoutMs; false when none came.
bool receive(int fd, Bytes& out, int timeoutMs, sockaddr_in* from = nullptr);
bool receive(int fd, Bytes& out, int timeoutMs, sockaddr_in6* from);
// Every datagram waiting on fd, taken without blocking.
std::vector<Bytes> drain(int fd);
// One datagram waiting on fd, taken without blocking, into out (size bytes), with the TTL or
// hop limit that IP_RECVTTL or IPV6_RECVHOPLIMIT on fd reports in *hops (-1 when none
// came); the bytes received, or -1.
long receiveWithHops(int fd, unsigned char* out, size_t size, int* hops);
// Bytes queued for reading on the UDP socket bound to address:port in this namespace (from
// /proc/self/net/udp); -1 when no such socket is there.
long queuedBytes(uint32_t address, uint16_t port);

// A peer that answers every datagram with answer(query) (an echo when unset), and records
// who sent.
class Peer {
 public:
  using Answer = std::function<Bytes(const Bytes&)>;
  Peer(uint32_t address, uint16_t port, Answer answer = nullptr);
  // A peer on an IPv6 address (tests/support/sockets6.h).
  Peer(const Ipv6Address& address, uint16_t port, Answer answer = nullptr);
  ~Peer();
  uint16_t port() const { return m_port; }
  int fd() const { return m_fd; }
  size_t received() const;
  // The senders of the datagrams received so far, of the peer's family.
  std::vector<sockaddr_in> senders() const;
  std::vector<sockaddr_in6> senders6() const;
  bool waitForReceived(size_t count, int timeoutMs = kWaitMs) const;

 private:
  explicit Peer(int fd, Answer answer);
  void run();
  int m_fd;
  uint16_t m_port;
  Answer m_answer;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<sockaddr_in6> m_senders;  // an IPv4 sender in the first bytes
  std::thread m_thread;
};

}  // namespace kpxtest
