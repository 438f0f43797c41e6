/*
 * Opens, reads and inspects UDP sockets for tests, and runs a Peer that answers datagrams on a
 * thread of its own. Senders of both families are received into a sockaddr_in6, the larger
 * structure, and the family field tells later how much of it counts. The Peer thread records each
 * sender under the mutex and then replies, while the test's thread reads those records through
 * received, senders and senders6. Failures come back as -1 or false, except that a Peer without a
 * socket aborts.
 */
#include "tests/support/sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/sockets6.h"

namespace kpxtest {

sockaddr_in endpoint(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// Port 0 lets the kernel choose one, which localPort then reads back. The caller owns the
// descriptor.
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
  sockaddr_in6 a{};  // either family: sin_port lies where sin6_port does
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

bool sendTo(int fd, const Bytes& data, uint32_t address, uint16_t port) {
  sockaddr_in a = endpoint(address, port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         ssize_t(data.size());
}

namespace {

// One datagram within timeoutMs, its sender into from (size bytes, either family).
bool receiveFrom(int fd, Bytes& out, int timeoutMs, sockaddr* from, socklen_t size) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  out.resize(65536);
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  // MSG_DONTWAIT keeps the timeout true: poll may report a datagram that the kernel then drops,
  // and a blocking read would hang.
  ssize_t n =
      recvfrom(fd, out.data(), out.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return false;
  out.resize(size_t(n));
  // Copies no more than the caller's structure holds: a sockaddr_in takes just the front of a.
  if (from) std::memcpy(from, &a, size);
  return true;
}

}  // namespace

bool receive(int fd, Bytes& out, int timeoutMs, sockaddr_in* from) {
  // A null from is fine: sizeof does not evaluate it, and the copy is skipped.
  return receiveFrom(fd, out, timeoutMs, reinterpret_cast<sockaddr*>(from), sizeof *from);
}

bool receive(int fd, Bytes& out, int timeoutMs, sockaddr_in6* from) {
  return receiveFrom(fd, out, timeoutMs, reinterpret_cast<sockaddr*>(from), sizeof *from);
}

long receiveWithHops(int fd, unsigned char* out, size_t size, int* hops) {
  iovec data{out, size};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
  *hops = -1;
  if (n < 0) return -1;
  // The kernel attaches the hop count only when the socket has asked for it (IP_RECVTTL or
  // IPV6_RECVHOPLIMIT); otherwise hops stays -1 although the datagram is returned.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
        (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT))
      std::memcpy(hops, CMSG_DATA(c), sizeof *hops);
  }
  return n;
}

std::vector<Bytes> drain(int fd) {
  std::vector<Bytes> out;
  static thread_local Bytes buffer(70000);
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Only an error, normally an empty queue, ends the loop; a result of 0 is an empty datagram
    // and is kept as an empty entry.
    if (n < 0) return out;
    out.emplace_back(buffer.begin(), buffer.begin() + n);
  }
}

long queuedBytes(uint32_t address, uint16_t port) {
  FILE* table = std::fopen("/proc/self/net/udp", "r");
  if (table == nullptr) return -1;
  // The kernel prints the address as the integer that holds it in network order.
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", htonl(address), port);
  char line[512];
  long queued = -1;
  while (queued < 0 && std::fgets(line, sizeof line, table) != nullptr) {
    char at[64];
    unsigned long tx = 0, rx = 0;
    // The starred fields are skipped and not counted, so a socket's line gives 3; the heading
    // fails at the first number. The queue sizes are hexadecimal. Without a matching line the
    // result stays -1.
    if (std::sscanf(line, " %*d: %63s %*s %*x %lx:%lx", at, &tx, &rx) == 3 &&
        std::strcmp(at, local) == 0)
      queued = static_cast<long>(rx);
  }
  std::fclose(table);
  return queued;
}

Peer::Peer(uint32_t address, uint16_t port, Answer answer)
    : Peer(udpSocket(address, port), std::move(answer)) {}

Peer::Peer(const Ipv6Address& address, uint16_t port, Answer answer)
    : Peer(udpSocket6(address, port), std::move(answer)) {}

Peer::Peer(int fd, Answer answer) : m_fd(fd), m_answer(std::move(answer)) {
  if (m_fd < 0) std::abort();
  // Read before the thread starts, so the port is settled by the time anything can use the Peer.
  m_port = localPort(m_fd);
  m_thread = std::thread([this] { run(); });
}

Peer::~Peer() {
  m_stop = true;
  // The join comes before the close, so that run() never touches a descriptor number that has been
  // closed and perhaps reused.
  m_thread.join();
  close(m_fd);
}

void Peer::run() {
  Bytes query;
  sockaddr_in6 from{};
  while (!m_stop) {
    // The short timeout bounds how long the destructor waits for m_stop to be seen.
    if (!receive(m_fd, query, 20, &from)) continue;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Recorded before the reply goes out, so a test that holds the reply already finds it
      // counted. The lock is released before m_answer runs, which may therefore call received().
      m_senders.push_back(from);
    }
    Bytes reply = m_answer ? m_answer(query) : query;
    sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
           from.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
}

size_t Peer::received() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_senders.size();
}

std::vector<sockaddr_in> Peer::senders() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<sockaddr_in> out;
  for (const sockaddr_in6& s : m_senders) {
    if (s.sin6_family != AF_INET) continue;
    out.emplace_back();
    // An IPv4 sender lies in the first bytes of the larger structure, so copying
    // sizeof(sockaddr_in) restores it.
    std::memcpy(&out.back(), &s, sizeof out.back());
  }
  return out;
}

std::vector<sockaddr_in6> Peer::senders6() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<sockaddr_in6> out;
  for (const sockaddr_in6& s : m_senders)
    if (s.sin6_family == AF_INET6) out.push_back(s);
  return out;
}

bool Peer::waitForReceived(size_t count, int timeoutMs) const {
  // The count is of datagrams since the Peer began, not of distinct senders, and each look takes
  // the lock afresh, so run() can add more in between.
  return waitUntil([&] { return received() >= count; }, timeoutMs);
}

}  // namespace kpxtest
