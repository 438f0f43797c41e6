// Another app on the phone, as a process of its own: what it can try against the relay's
// control port and its flows' sockets. Used by the lifecycle tests; every address is the
// tunnel's own or the test namespace's, inside the caller's network namespace.
//
//   hostile_app commands   sends EXIT (0x00), an empty datagram and a packet (0x45) to
//                          172.21.39.91:1338, then tries to bind that address; prints
//                          "bind: ok" or "bind: <errno text>"
//   hostile_app listen     binds 172.21.39.91:1338 with a plain bind, prints "bound" (or
//                          "bind: <errno text>" and exits 1), waits until its standard input
//                          closes, then prints "received N" for every datagram queued
//   hostile_app send TO PORT FROM...
//                          one UDP socket bound to each FROM address (IPv4 or IPv6, any
//                          port; ADDRESS@PORT binds that port with SO_REUSEADDR, beside
//                          another process's socket that has it set too); prints "ready"
//                          (or "bind: <errno text>" and exits 1), then
//                          sends every datagram framed on its standard input to TO:PORT,
//                          from each socket in turn
//   hostile_app icmp TO FROM...
//                          as send, through one raw ICMP (or ICMPv6) socket bound to each
//                          FROM; every frame is an ICMP message (the kernel sums an ICMPv6
//                          one); prints "raw: <errno text>" and exits 1 when the socket
//                          cannot be had
//
// A frame on standard input is a 2-byte big-endian length and that many bytes; the length
// 0xFFFF instead asks for "sent N", the datagrams sent whole so far. The end of standard
// input ends the app.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_in controlAddress() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1338);
  a.sin_addr.s_addr = htonl(0xAC15275B);
  return a;
}

int bindControl() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = controlAddress();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  std::printf("bind: %s\n", std::strerror(errno));
  close(fd);
  return -1;
}

int commands() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = controlAddress();
  const unsigned char exitCommand = 0x00;
  unsigned char packet[28] = {0x45};
  sendto(fd, &exitCommand, 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  sendto(fd, packet, 0, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  close(fd);
  const int bound = bindControl();
  if (bound < 0) return 0;
  std::printf("bind: ok\n");
  close(bound);
  return 0;
}

int listen() {
  const int fd = bindControl();
  if (fd < 0) return 1;
  std::printf("bound\n");
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  unsigned char buffer[4096];
  int received = 0;
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++received;
  std::printf("received %d\n", received);
  close(fd);
  return 0;
}

// An IPv4 or IPv6 address (by the colon) and port, or false when text is neither.
bool parseAddress(const char* text, unsigned port, sockaddr_storage& out, socklen_t& length) {
  out = {};
  if (std::strchr(text, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
    return inet_pton(AF_INET6, text, &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  length = sizeof *a;
  return inet_pton(AF_INET, text, &a->sin_addr) == 1;
}

bool readFully(unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(STDIN_FILENO, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// The sockets' descriptors, or none after "<step>: <errno text>" was printed.
std::vector<int> openSockets(int type, int count, char** from) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    sockaddr_storage a;
    socklen_t length = 0;
    std::string address = from[i];
    const size_t at = address.find('@');
    const unsigned port = at == std::string::npos ? 0 : unsigned(std::atoi(from[i] + at + 1));
    if (at != std::string::npos) address.resize(at);
    if (!parseAddress(address.c_str(), port, a, length)) {
      std::printf("bind: bad address %s\n", from[i]);
      break;
    }
    int protocol = 0;
    if (type == SOCK_RAW)
      protocol = a.ss_family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    const int fd = socket(a.ss_family, type, protocol);
    if (fd < 0) {
      std::printf("%s: %s\n", type == SOCK_RAW ? "raw" : "socket", std::strerror(errno));
      break;
    }
    fds.push_back(fd);
    const int on = 1;
    if (port != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
      std::printf("bind: %s\n", std::strerror(errno));
      break;
    }
  }
  if (int(fds.size()) == count && count > 0) return fds;
  for (int fd : fds) close(fd);
  return {};
}

// Sends every frame of standard input to destination:port, from the sockets of the count
// addresses of from in turn.
int sendFrames(int type, const char* destination, unsigned port, int count, char** from) {
  sockaddr_storage to;
  socklen_t toLength = 0;
  if (!parseAddress(destination, port, to, toLength)) {
    std::fprintf(stderr, "hostile_app: bad destination %s\n", destination);
    return 2;
  }
  const std::vector<int> fds = openSockets(type, count, from);
  if (fds.empty()) return 1;
  std::printf("ready\n");
  std::vector<unsigned char> frame(0xFFFF);
  unsigned long sent = 0;
  for (size_t next = 0;; ++next) {
    unsigned char header[2];
    if (!readFully(header, sizeof header)) break;
    const size_t length = size_t(header[0]) << 8 | header[1];
    if (length == 0xFFFF) {
      std::printf("sent %lu\n", sent);
      continue;
    }
    if (!readFully(frame.data(), length)) break;
    const int fd = fds[next % fds.size()];
    if (sendto(fd, frame.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), toLength) ==
        ssize_t(length))
      ++sent;
  }
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "commands") == 0) return commands();
  if (argc == 2 && std::strcmp(argv[1], "listen") == 0) return listen();
  if (argc >= 5 && std::strcmp(argv[1], "send") == 0)
    return sendFrames(SOCK_DGRAM, argv[2], unsigned(std::atoi(argv[3])), argc - 4, argv + 4);
  if (argc >= 4 && std::strcmp(argv[1], "icmp") == 0)
    return sendFrames(SOCK_RAW, argv[2], 0, argc - 3, argv + 3);
  std::fprintf(stderr, "usage: hostile_app commands|listen|send TO PORT FROM...|icmp TO FROM...\n");
  return 2;
}
