#include "udp/own_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// More sockets than this on one port is no host's doing: taken as foreign.
constexpr int MAX_HOLDERS = 8;

// The inodes of the sockets that could have sent the datagram.
struct Holders {
  unsigned long inodes[MAX_HOLDERS];
  bool found[MAX_HOLDERS];
  int count = 0;
  bool tooMany = false;

  void add(unsigned long inode) {
    if (count == MAX_HOLDERS) {
      tooMany = true;
      return;
    }
    inodes[count] = inode;
    found[count++] = false;
  }
  // Marks inode as open here; true when every holder is.
  bool markOpen(unsigned long inode) {
    bool all = true;
    for (int i = 0; i < count; ++i) {
      found[i] = found[i] || inodes[i] == inode;
      all = all && found[i];
    }
    return all;
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// digits hex digits at text as a number; false when one is not a hex digit.
bool parseHex(const char* text, int digits, uint32_t& out) {
  out = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) return false;
    out = (out << 4) | static_cast<uint32_t>(d);
  }
  return true;
}

// The start of field index of line (fields apart by blanks) and its length; null when the
// line has fewer fields.
const char* field(const char* line, size_t length, int index, size_t& fieldLength) {
  size_t at = 0;
  for (int i = 0;; ++i) {
    while (at < length && line[at] == ' ') ++at;
    const size_t start = at;
    while (at < length && line[at] != ' ') ++at;
    if (start == at) return nullptr;
    if (i == index) {
      fieldLength = at - start;
      return line + start;
    }
  }
}

// Whether the local address of a table line ("ADDRESS:PORT", the address as the kernel
// prints its 32-bit words, each in the machine's order) could have sent from sender.
bool couldHaveSent(const char* local, size_t length, const sockaddr_in& sender) {
  const bool ipv6 = length == 32 + 1 + 4;
  if (!ipv6 && length != 8 + 1 + 4) return false;
  const int words = ipv6 ? 4 : 1;
  uint32_t address[4] = {};
  uint32_t port = 0;
  for (int i = 0; i < words; ++i)
    if (!parseHex(local + 8 * i, 8, address[i])) return false;
  if (local[8 * words] != ':' || !parseHex(local + 8 * words + 1, 4, port)) return false;
  if (port != ntohs(sender.sin_port)) return false;
  const uint32_t from = sender.sin_addr.s_addr;
  if (!ipv6) return address[0] == from || address[0] == INADDR_ANY;
  const bool wildcard = (address[0] | address[1] | address[2] | address[3]) == 0;
  const bool mapped =
      address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF) && address[3] == from;
  return wildcard || mapped;
}

unsigned long parseDecimal(const char* text, size_t length) {
  unsigned long value = 0;
  for (size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  return value;
}

// One line of a socket table: "sl: local remote st queues timer retransmits uid timeout
// inode ...". The heading fails the address test.
void takeLine(const char* line, size_t length, const sockaddr_in& sender, Holders& holders) {
  size_t localLength = 0, inodeLength = 0;
  const char* local = field(line, length, 1, localLength);
  const char* inode = field(line, length, 9, inodeLength);
  if (local == nullptr || inode == nullptr || !couldHaveSent(local, localLength, sender)) return;
  holders.add(parseDecimal(inode, inodeLength));
}

// Adds the sockets of the table at path that could have sent from sender; false when it
// cannot be read.
bool scanTable(const char* path, const sockaddr_in& sender, Holders& holders) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  size_t held = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    held += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < held; ++i) {
      if (buffer[i] != '\n') continue;
      takeLine(buffer + start, i - start, sender, holders);
      start = i + 1;
    }
    std::memmove(buffer, buffer + start, held - start);
    held -= start;
    if (held == sizeof buffer) held = 0;  // no line of a socket table is that long
  }
  close(fd);
  return ok;
}

// The inode of a descriptor's link "socket:[INODE]"; 0 for anything but a socket.
unsigned long socketInode(int dir, const char* name) {
  char link[64];
  const ssize_t n = readlinkat(dir, name, link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  constexpr char PREFIX[] = "socket:[";
  if (std::strncmp(link, PREFIX, sizeof PREFIX - 1) != 0) return 0;
  return parseDecimal(link + sizeof PREFIX - 1, static_cast<size_t>(n) - (sizeof PREFIX - 1));
}

// The record that getdents64 fills; libc names it differently, or not at all.
struct DirectoryEntry {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Calls visit(dir, name) for each descriptor of this process, dir the open /proc/self/fd,
// until it answers true; whether one did.
template <typename Visit>
bool anyDescriptor(Visit visit) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(DirectoryEntry) char buffer[4096];
  bool done = false;
  while (!done) {
    const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n && !done;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
      at += entry->length;
      if (entry->name[0] != '.') done = visit(dir, entry->name);
    }
  }
  close(dir);
  return done;
}

// Whether every holder is a socket open in this process.
bool allOpenHere(Holders& holders) {
  return anyDescriptor([&](int dir, const char* name) {
    const unsigned long inode = socketInode(dir, name);
    return inode != 0 && holders.markOpen(inode);
  });
}

int intOption(int fd, int level, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, level, option, &value, &length) == 0 ? value : -1;
}

// Whether the descriptor is a UDP socket bound where sender could have sent from: its
// address and port, the wildcard address of its port, or either as a dual-stack IPv6 socket
// sees them.
bool boundWhereSent(int fd, const sockaddr_in& sender) {
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  if (intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_DGRAM ||
      intOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_UDP)
    return false;
  if (local.sin6_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &local, sizeof in);
    return in.sin_port == sender.sin_port && (in.sin_addr.s_addr == sender.sin_addr.s_addr ||
                                              in.sin_addr.s_addr == htonl(INADDR_ANY));
  }
  if (local.sin6_family != AF_INET6 || local.sin6_port != sender.sin_port) return false;
  uint32_t words[4];
  std::memcpy(words, &local.sin6_addr, sizeof words);
  const bool wildcard = (words[0] | words[1] | words[2] | words[3]) == 0;
  const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF) &&
                      words[3] == sender.sin_addr.s_addr;
  return mapped || (wildcard && intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY) == 0);
}

}  // namespace

bool boundHereAlone(const sockaddr_in& sender) {
  if (sender.sin_family != AF_INET) return false;
  return anyDescriptor([&](int, const char* name) {
    const int fd = static_cast<int>(parseDecimal(name, std::strlen(name)));
    return boundWhereSent(fd, sender) && intOption(fd, SOL_SOCKET, SO_REUSEADDR) == 0 &&
           intOption(fd, SOL_SOCKET, SO_REUSEPORT) == 0;
  });
}

bool sentFromThisProcess(const sockaddr_in& sender) {
  if (sender.sin_family != AF_INET) return false;
  Holders holders;
  // udp6 is missing from a kernel without IPv6: then udp alone tells. Android keeps apps
  // from reading the tables: then this process's own sockets tell.
  if (!scanTable("/proc/self/net/udp", sender, holders)) return boundHereAlone(sender);
  scanTable("/proc/self/net/udp6", sender, holders);
  if (holders.count == 0 || holders.tooMany) return false;
  return allOpenHere(holders);
}
