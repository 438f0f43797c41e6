// Another app on the phone, as a process of its own: what it can try against the relay's
// control port. Used by the lifecycle tests; every address is the tunnel's own, inside the
// caller's network namespace.
//
//   hostile_app commands   sends EXIT (0x00), an empty datagram and a packet (0x45) to
//                          172.21.39.91:1338, then tries to bind that address; prints
//                          "bind: ok" or "bind: <errno text>"
//   hostile_app listen     binds 172.21.39.91:1338 with a plain bind, prints "bound" (or
//                          "bind: <errno text>" and exits 1), waits until its standard input
//                          closes, then prints "received N" for every datagram queued
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "commands") == 0) return commands();
  if (argc == 2 && std::strcmp(argv[1], "listen") == 0) return listen();
  std::fprintf(stderr, "usage: hostile_app commands|listen\n");
  return 2;
}
