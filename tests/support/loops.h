// The loops on threads of their own, and what stands around them: a socket pair as the TUN
// device, the TUN loop's side of the link to the relay for tests that run the relay alone,
// and a local sender on the relay's control port.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <thread>

#include "tests/support/packets.h"
#include "tests/support/wait.h"

namespace kpxtest {

// The TUN device: a socket pair of the given type (SOCK_DGRAM or SOCK_SEQPACKET: one packet
// a read); the loops read and write tunFd(), the test the other end.
class Tun {
 public:
  explicit Tun(int type = SOCK_DGRAM);
  ~Tun();
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;
  int tunFd() const { return m_fds[0]; }
  int testFd() const { return m_fds[1]; }
  bool read(Bytes& out, int timeoutMs = kWaitMs);
  // Reads what the loops wrote, packet by packet, up to the one that pred accepts, within
  // kWaitMs; false when none did.
  bool readUntil(const std::function<bool(const Bytes&)>& pred);
  // A packet for whoever reads tunFd(); an empty one reads as 0 bytes.
  bool write(const Bytes& packet);
  bool empty() const;
  // Throws away whatever the loops wrote and nobody read.
  void discard();

 private:
  int m_fds[2];
};

// The TUN loop's side of the link to the relay (link/udp_link.h), held while it lives: what
// send() hands over reaches the relay as one datagram, when a relay is attached.
class TunLoop {
 public:
  TunLoop();
  ~TunLoop();
  TunLoop(const TunLoop&) = delete;
  TunLoop& operator=(const TunLoop&) = delete;
  bool send(const Bytes& datagram);
};

// A UDP socket on TUN_LOCAL_ADDRESS connected to the relay's control port: any local
// sender, as another app would be.
class ControlSender {
 public:
  ControlSender();
  ~ControlSender();
  ControlSender(const ControlSender&) = delete;
  ControlSender& operator=(const ControlSender&) = delete;
  bool send(const Bytes& datagram);
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// startHandling on a thread of its own, with host()'s environment; stop() asks it to stop
// and joins. With waitUp the constructor returns once the relay has logged "Going Up".
class Relay {
 public:
  explicit Relay(int tunFd, bool dnsRedirect = false, int dnsPort = 0, bool waitUp = true);
  ~Relay();
  void stop();
  std::thread& thread() { return m_thread; }

 private:
  std::thread m_thread;
};

// startTunHandling on a thread of its own, through its Java entry point; the constructor
// returns once the run is live, from when a stop ends it. The stop also writes an empty
// packet, which wakes the loop's wait at once and ends the run (an empty read while a stop
// is requested); one left unread is taken back after the join.
class TunLoopThread {
 public:
  explicit TunLoopThread(Tun& tun);
  ~TunLoopThread();
  void stop();
  std::thread& thread() { return m_thread; }

 private:
  Tun& m_tun;
  std::thread m_thread;
};

}  // namespace kpxtest
