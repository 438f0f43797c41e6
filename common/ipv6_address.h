// An IPv6 address: its 16 bytes in network order, copied and compared as bytes (a packet
// buffer has no alignment guarantee).
#pragma once

#include <cstring>

constexpr unsigned int IPV6_ADDRESS_SIZE = 16;

struct Ipv6Address {
  unsigned char bytes[IPV6_ADDRESS_SIZE];
};

inline bool operator==(const Ipv6Address& a, const Ipv6Address& b) {
  return std::memcmp(a.bytes, b.bytes, IPV6_ADDRESS_SIZE) == 0;
}
inline bool operator!=(const Ipv6Address& a, const Ipv6Address& b) {
  return !(a == b);
}

// The address whose bytes start at p.
inline Ipv6Address ipv6AddressAt(const unsigned char* p) {
  Ipv6Address a;
  std::memcpy(a.bytes, p, IPV6_ADDRESS_SIZE);
  return a;
}
