/*
 * Switches on a socket's error queue, drains it in batches and decodes each message. prepare must
 * succeed before receive, which points every message header at the slots that prepare stored. The
 * caller then passes message(i) and length(i) to parseQueuedError, whose result still points into
 * slot i, so the slot must keep its bytes until the error is handled.
 */
#include "udp/error_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "udp/relay_tag.h"
#include "udp/udp_buffers.h"

static_assert(ERROR_QUEUE_BATCH <= RELAY_BATCH, "a message of a read for each answer slot");

namespace {

bool setOn(int fd, int level, int name) {
  const int on = 1;
  return setsockopt(fd, level, name, &on, sizeof on) == 0;
}

bool isExtendedError(int level, int type) {
  return (level == SOL_IP && type == IP_RECVERR) || (level == SOL_IPV6 && type == IPV6_RECVERR);
}

// The extended error of the message's control data and what follows it (the offender): found
// by a walk that checks every header's length against the bytes that the receive wrote.
bool findExtendedError(const msghdr& message, const unsigned char** ee, size_t* length) {
  if ((message.msg_flags & MSG_CTRUNC) != 0 || message.msg_control == nullptr) return false;
  const auto* control = static_cast<const unsigned char*>(message.msg_control);
  const size_t size = message.msg_controllen;
  const size_t header = CMSG_LEN(0);
  size_t at = 0;
  // The checks below keep at no greater than size, so this unsigned subtraction cannot wrap.
  while (size - at >= sizeof(cmsghdr)) {
    cmsghdr c;
    std::memcpy(&c, control + at, sizeof c);
    // A length below the header's, such as 0, would leave the walk on the same header for ever.
    if (c.cmsg_len < header || c.cmsg_len > size - at) return false;
    if (isExtendedError(c.cmsg_level, c.cmsg_type)) {
      // With 64-bit alignment, a cmsg_len of 48 less the 16-byte header gives a length of 32: 16
      // for the record, 16 for an IPv4 offender.
      if (c.cmsg_len - header < sizeof(sock_extended_err)) return false;
      *ee = control + at + header;
      *length = c.cmsg_len - header;
      return true;
    }
    // Headers start at aligned offsets: with 8-byte alignment, a cmsg_len of 20 moves the walk on
    // by 24.
    const size_t next = CMSG_ALIGN(c.cmsg_len);
    if (next > size - at) return false;
    at += next;
  }
  return false;
}

}  // namespace

bool enableErrorQueue(int fd, int family) {
  const bool on = family == 6 ? setOn(fd, SOL_IPV6, IPV6_RECVERR) : setOn(fd, SOL_IP, IP_RECVERR);
  if (!on) {
    // Saved first, since logging and counting may overwrite errno before the caller reads it.
    const int error = errno;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                    "relay: error queue of flow socket (%d) not enabled: %s", fd, strerror(error));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_ERROR_QUEUE, error);
    errno = error;
    return false;
  }
  // The IPv4 errors of an IPv6 socket that sends to an IPv4-mapped address; a kernel that
  // refuses (none does) leaves them out.
  if (family == 6) setOn(fd, SOL_IP, IP_RECVERR);
  return true;
}

QueuedErrorParse parseQueuedError(const msghdr& message, unsigned int received, QueuedError* out) {
  const unsigned char* record = nullptr;
  size_t recordLength = 0;
  if (!findExtendedError(message, &record, &recordLength)) return QueuedErrorParse::kMalformed;
  sock_extended_err ee;
  std::memcpy(&ee, record, sizeof ee);
  // The offender is a sockaddr behind the record; copied, so that it is aligned.
  PeerAddress offender{};
  // Cannot wrap: findExtendedError refused any record shorter than ee. A shorter offender leaves
  // the rest of the zeroed address at 0.
  const size_t offenderLength = std::min(recordLength - sizeof ee, sizeof offender);
  std::memcpy(&offender, record + sizeof ee, offenderLength);
  PeerAddress name{};
  const socklen_t nameLength = std::min<socklen_t>(message.msg_namelen, sizeof name);
  if (message.msg_name == nullptr) return QueuedErrorParse::kMalformed;
  std::memcpy(&name, message.msg_name, nameLength);

  // Filled apart from *out, which stays untouched if the addresses turn out bad.
  QueuedError q{};
  const IcmpErrorDecode decoded = decodeIcmpError(
      ee, &offender.any, static_cast<socklen_t>(offenderLength), &name.any, nameLength, &q.error);
  if (decoded == IcmpErrorDecode::kBadAddress) return QueuedErrorParse::kMalformed;
  q.destination = name;
  q.origin = ee.ee_origin;
  q.type = ee.ee_type;
  q.code = ee.ee_code;
  q.errnoValue = ee.ee_errno;
  const iovec* data = message.msg_iovlen > 0 ? message.msg_iov : nullptr;
  if (data != nullptr && data->iov_base != nullptr) {
    q.data = static_cast<const unsigned char*>(data->iov_base);
    // Bounded by the buffer as well as by the reported length, so that dataLength never reaches
    // past iov_len.
    q.dataLength = static_cast<unsigned int>(std::min<size_t>(received, data->iov_len));
  }
  *out = q;
  return decoded == IcmpErrorDecode::kRelayable ? QueuedErrorParse::kRelayable
                                                : QueuedErrorParse::kNotRelayable;
}

bool ErrorQueueRead::prepare(unsigned char* (*slotOf)(int)) {
  for (int i = 0; i < ERROR_QUEUE_BATCH; ++i) {
    m_slots[i] = slotOf(i);
    if (m_slots[i] == nullptr) {
      errno = ENOMEM;
      return false;
    }
    m_data[i] = {m_slots[i], PACKET_BUFFER_SIZE};
  }
  return true;
}

int ErrorQueueRead::receive(int fd) {
  for (int i = 0; i < ERROR_QUEUE_BATCH; ++i) {
    msghdr& m = m_messages[i].msg_hdr;
    // Rebuilt for every read, because recvmmsg overwrites the name and control lengths and the
    // flags; leftover lengths would shrink the room for the next messages.
    m = {};
    m.msg_name = &m_names[i];
    m.msg_namelen = sizeof m_names[i];
    m.msg_iov = &m_data[i];
    m.msg_iovlen = 1;
    m.msg_control = m_control[i];
    m.msg_controllen = CONTROL_SIZE;
  }
  const int got = recvmmsg(fd, m_messages, ERROR_QUEUE_BATCH, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
  if (got >= 0) return got;
  // With MSG_DONTWAIT an empty queue fails with EAGAIN, which is no error here.
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}
