// One recvmmsg of up to RELAY_BATCH datagrams into the live run's packet slots
// (udp/udp_buffers.h), each received behind room for the headers that its packet will carry,
// with its sender's address. The same set-up serves the link's packets, a flow's answers and an
// echo flow's replies.
//
// On the caller's stack; nothing is allocated. Relay thread only.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include "udp/udp_buffers.h"
#include "udp/udp_endpoint.h"

class BatchReceive {
 public:
  // Message i takes slot i of slotOf (relayControlBuffer or relayAnswerBuffer) from offset
  // on, for up to most datagrams. False, with errno ENOMEM, when the run's buffers cannot be
  // had.
  bool prepare(unsigned char* (*slotOf)(int), int most, unsigned int offset) {
    m_count = most;
    for (int i = 0; i < most; ++i) {
      m_slots[i] = slotOf(i);
      if (m_slots[i] == nullptr) {
        errno = ENOMEM;
        return false;
      }
      m_data[i] = {m_slots[i] + offset, PACKET_BUFFER_SIZE - offset};
      m_messages[i].msg_hdr.msg_name = &m_senders[i];
      m_messages[i].msg_hdr.msg_namelen = sizeof m_senders[i];
      m_messages[i].msg_hdr.msg_iov = &m_data[i];
      m_messages[i].msg_hdr.msg_iovlen = 1;
    }
    return true;
  }
  // Takes what waits on fd, never waiting (MSG_DONTWAIT with flags): the number of datagrams,
  // or -1 with errno set.
  int receive(int fd, int flags) {
    return recvmmsg(fd, m_messages, static_cast<unsigned int>(m_count), flags | MSG_DONTWAIT,
                    nullptr);
  }

  unsigned char* slot(int i) const { return m_slots[i]; }
  // The datagram's length; its real length when received with MSG_TRUNC.
  unsigned int length(int i) const { return m_messages[i].msg_len; }
  // Whether the datagram did not fit its slot.
  bool truncated(int i) const { return (m_messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  const PeerAddress& sender(int i) const { return m_senders[i]; }

 private:
  int m_count = 0;
  mmsghdr m_messages[RELAY_BATCH] = {};
  iovec m_data[RELAY_BATCH];
  PeerAddress m_senders[RELAY_BATCH] = {};
  unsigned char* m_slots[RELAY_BATCH] = {};
};
