// The error queues of the relay's flow sockets: with IP_RECVERR (IPV6_RECVERR) the kernel
// keeps every ICMP error that comes back for a datagram that the socket sent, and every
// datagram that it refused as too big for the path it knows, as one message on the socket's
// error queue. Each is read here into a QueuedError, which udp/error_relay.h hands back to the
// application.
//
// Three steps: enableErrorQueue where a flow's socket is set up; ErrorQueueRead, one
// recvmmsg of the queue that never waits; parseQueuedError, a plain function of one message
// received, with no socket call, so that any bytes can be given to it.
//
// The error queue and the socket's pending error go together: an error that comes back also
// becomes the socket's pending error, which a receive of its datagrams reports (and clears)
// before any of them, and reading the last queued error clears it. So a ready socket's queue
// is read before its datagrams, and a receive that fails with an error of the path
// (failedWithPendingError) fails nothing: made once more, it takes the datagrams that wait. A
// send that follows an error fails with it too, and is made once more.
//
// Relay thread only; nothing allocates: the data of the messages goes into the run's answer
// slots (udp/udp_buffers.h).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
// linux/errqueue.h uses struct timespec without declaring it.
#include <time.h>
// After time.h.
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>

#include "icmp/icmp_error.h"
#include "udp/udp_endpoint.h"

// Switches the error queue of the socket fd of the family (4 or 6) on: IP_RECVERR, or for IPv6
// IPV6_RECVERR and IP_RECVERR both, since an IPv6 socket that sends to an IPv4-mapped address
// queues the IPv4 errors only with the latter. False, with errno set, when the kernel refuses
// the family's own option, which is logged and counted (ERR_ICMP_ERROR_QUEUE, errno): the
// socket serves its flow all the same, without handing its errors back.
bool enableErrorQueue(int fd, int family);

// One error queue message, as parseQueuedError makes it.
struct QueuedError {
  // The error, decoded by decodeIcmpError: family, kind, MTU, offender, and where the
  // datagram went (sentTo, sentToPort). error.quote is left for the relay to fill.
  IcmpError error;
  // Where the datagram that the error is about was sent: the message's name, as a receive of
  // the socket gives a sender, so that it compares with a flow's peer (isFlowPeer). Its port
  // is 0 for an echo socket, and for an error that the relay's own kernel raised on a socket
  // that is not connected: its address alone then names the flow.
  PeerAddress destination;
  // The start of that datagram's data that came back with the error: for a UDP socket the
  // UDP payload; for an echo (ping) socket the echo request's header, with the socket's
  // identifier, and its data. Points into the message's buffer; empty for an error that the
  // relay's own kernel raised.
  const unsigned char* data;
  unsigned int dataLength;
  // The record as the kernel wrote it, for log lines: its origin, type and code, and errno.
  uint8_t origin;
  uint8_t type;
  uint8_t code;
  uint32_t errnoValue;
};

enum class QueuedErrorParse : uint8_t {
  kRelayable,     // *out holds an error for the application
  kNotRelayable,  // an error that no ICMP message of the application stands for (see
                  // decodeIcmpError); *out holds the record's fields and destination
  kMalformed,     // no IP_RECVERR or IPV6_RECVERR control message (or one cut short), or a
                  // name or offender that does not fit it; *out unchanged
};

// Parses one message that a receive of an error queue gave: message as the receive left it
// (msg_name and msg_namelen, msg_control and msg_controllen, msg_flags), its data the first
// received bytes of message.msg_iov[0]. The control message is SOL_IP / IP_RECVERR or
// SOL_IPV6 / IPV6_RECVERR (which an IPv6 socket gives for IPv4 errors too): a
// sock_extended_err followed by the offender (SO_EE_OFFENDER). Control messages of other
// levels and types are passed over. Data that the receive cut (MSG_TRUNC) is kept as far as
// it came; a control message cut (MSG_CTRUNC) or reaching past msg_controllen makes the
// message malformed.
//
// An error the relay's own kernel raised (SO_EE_ORIGIN_LOCAL) is relayable only as EMSGSIZE:
// a datagram with DF larger than the path MTU that the kernel knows, refused at its send,
// becomes packet too big with that MTU (ee_info), from the datagram's destination: its router
// is not known any more, and the application's own address as a source would be dropped by
// the application's kernel as a martian, while the MTU is what it takes from the message
// whatever its source.
QueuedErrorParse parseQueuedError(const msghdr& message, unsigned int received, QueuedError* out);

// The most messages that one ErrorQueueRead takes: a queue holds as many as the socket's
// receive buffer has room for, and the rest waits for the socket's next readiness.
constexpr int ERROR_QUEUE_BATCH = 8;

// One read of a socket's error queue: recvmmsg with MSG_ERRQUEUE, never waiting, up to
// ERROR_QUEUE_BATCH messages, message i's data into slot i of slotOf (relayAnswerBuffer).
class ErrorQueueRead {
 public:
  // False, with errno ENOMEM, when the run's slots cannot be had.
  bool prepare(unsigned char* (*slotOf)(int));
  // The number of messages read from fd's error queue, 0 when it is empty, or -1 with errno
  // set.
  int receive(int fd);
  const msghdr& message(int i) const { return m_messages[i].msg_hdr; }
  unsigned int length(int i) const { return m_messages[i].msg_len; }
  unsigned char* slot(int i) const { return m_slots[i]; }

 private:
  // Room for one extended error and its offender, and a second control message.
  static constexpr unsigned int CONTROL_SIZE =
      2 * CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6));

  mmsghdr m_messages[ERROR_QUEUE_BATCH] = {};
  iovec m_data[ERROR_QUEUE_BATCH] = {};
  PeerAddress m_names[ERROR_QUEUE_BATCH] = {};
  alignas(cmsghdr) unsigned char m_control[ERROR_QUEUE_BATCH][CONTROL_SIZE] = {};
  unsigned char* m_slots[ERROR_QUEUE_BATCH] = {};
};

// Whether a receive or a send of a flow socket failed with the pending error that an ICMP
// error left on it, as the kernel converts them: a failure of the path of some datagram sent
// before, not of the socket, which keeps its flow. The kernel reports a pending error to the
// first receive or send that follows it, and clears it: that send sent nothing and may be
// made again at once (a send failing with EHOSTUNREACH, ENETUNREACH or EMSGSIZE of its own
// fails again).
inline bool failedWithPendingError(int error) {
  switch (error) {
    case ECONNREFUSED:  // port unreachable
    case EHOSTUNREACH:  // host unreachable, prohibited, time exceeded
    case ENETUNREACH:   // net unreachable
    case ENOPROTOOPT:   // protocol unreachable
    case EMSGSIZE:      // fragmentation needed, packet too big
    case EHOSTDOWN:     // host unknown
    case ENONET:        // host isolated
    case EACCES:        // administratively prohibited (ICMPv6)
    case EPROTO:        // parameter problem
    case EOPNOTSUPP:    // source route failed
      return true;
    default:
      return false;
  }
}
