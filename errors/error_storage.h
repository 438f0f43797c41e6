// The process-wide matrix of failure counters: 64 error types by 256 detail values.
// Every failure site counts itself here after writing its log line; the Java side pulls
// and resets the whole matrix. All access is serialised by m_mutex; no JNI call is ever
// made while it is held.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "common/export.h"

// A loop whose failure count (the cell's value before the increment) exceeds this gives up.
constexpr unsigned int FAILURE_LIMIT = 10;

class ErrorStorage {
 public:
  // The fixed underlying type makes every int a valid ErrorType; only its low 6 bits
  // select a row.
  enum ErrorType : int {
    ERR_TUN_UDP_SEND = 1,
    ERR_LOCAL_UDP_SOCKET = 3,
    ERR_LOCAL_UDP_CONNECT = 4,
    ERR_TCP_UNKNOWN_FLOW = 5,
    ERR_TUN_TCP_WRITE = 6,
    ERR_TUN_TCP_SHORT_WRITE = 7,
    ERR_TUN_SELECT = 8,
    ERR_TUN_READ = 9,
    ERR_UDP_SOCKET = 10,
    ERR_UDP_CTRL_BIND = 11,
    ERR_UDP_FLOW_ALLOC = 12,
    ERR_UDP_PROTECT = 13,
    ERR_UDP_REMOTE_RECV = 14,
    ERR_UDP_BUILD_REPLY = 15,
    ERR_UDP_CTRL_RECV = 16,
    ERR_UDP_CTRL_UNKNOWN = 17,
    ERR_UDP_SOCKET_INVALID = 18,
    ERR_UDP_INVALID_LENGTH = 19,
    ERR_UDP_SENDTO = 20,
    ERR_UDP_TUN_WRITE = 21,
    ERR_UDP_TUN_SHORT_WRITE = 22,
    ERR_UDP_SELECT = 23,
    ERR_UDP_CTRL_FOREIGN_SENDER = 24,  // a control datagram from a sender that may not send it
    ERR_UDP_FOREIGN_ANSWER = 25,       // an answer from another sender than the flow's peer
    ERR_UDP_ANSWER_TRUNCATED = 26,     // an answer too long for one packet buffer
    ERR_UDP_CTRL_OVERFLOW = 27,        // datagrams dropped on the relay's full control socket
    ERR_UDP_FLOW_EVICTED = 30,         // a flow closed for a new one: table full, or no descriptor
    ERR_UDP_SEND_DROPPED = 31,         // a datagram the flow's socket could not take at once
    ERR_ICMP_SOCKET = 32,              // an echo flow's socket not opened or watched; errno
    ERR_ICMP_SEND = 33,                // an echo request not sent; errno
    ERR_ICMP_FOREIGN_REPLY = 34,       // an echo reply from another address than the flow's
    ERR_ICMP_REPLY_DROPPED = 35,       // an echo reply not delivered; errno, or 0 for its form
    ERR_ICMP_ERROR_QUEUE = 36,         // a flow socket's error queue not enabled or read; errno
    ERR_TCP_FOREIGN_ANSWER = 40,       // a segment to the redirect address not from the proxy
    ERR_TCP_NO_PROXY_PORT = 41,        // a new connection for which no proxy-side port was free
    ERR_IPV6_NOT_CARRIED = 42,         // an IPv6 packet not carried; detail: next header
    ERR_FRAGMENT_DROPPED = 43,         // a fragmented datagram dropped; detail: ReassemblyDrop
    ERR_TUN_OWN_ADDRESS = 44,          // a packet from the tunnel to its own address; 0 or 6
    ERR_ICMP_ERROR_RELAYED = 45,       // an ICMP error written to the app; its type (+128: ICMPv6)
    ERR_ICMP_ERROR_LIMITED = 46,       // an ICMP error over the rate limit, dropped; its type
    ERR_ICMP_ERROR_UNMAPPED = 47,      // an error queue record not relayed; IcmpErrorMiss
    ERR_INVALID_PACKET = 49,
  };

  static constexpr int kRows = 64;
  static constexpr int kColumns = 256;
  static constexpr int kCounters = kRows * kColumns;

  // Counts one failure in the cell (type & 0x3f, detail & 0xff) and returns the cell's
  // value before the increment. Wraps at 2^32.
  KPX_EXPORT static uint32_t incrementCounter(ErrorType type, int detail);

  // Counts amount failures at once in the cell of (type, detail), as amount increments
  // would; returns the cell's value before. For failures that are learnt of in numbers.
  static uint32_t addToCounter(ErrorType type, int detail, uint32_t amount);

  // Copies all getNumOfCounters() cells to destination and zeroes them, in one critical
  // section, so every increment lands in exactly one pull.
  KPX_EXPORT static void getAndResetCounters(unsigned int* destination);

  KPX_EXPORT static int getNumOfCounters();

  static uint32_t m_counters[kCounters];
  static pthread_mutex_t m_mutex;

  ErrorStorage() = delete;
};
