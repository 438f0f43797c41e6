// The state of one run of the relay: everything that the relay loop, its flow table, its
// wait set and its forwarding keep, in one object that startHandling makes on its thread's
// stack and that is gone when it returns. Nothing of a run outlives it, so a new run starts
// from nothing and no run's end has to reset anything by hand.
//
// The registry of runs, g_udpRuns, is all the relay keeps in the process: the slot that
// admits one run at a time (run/run_slot.h) and the run that is live. The host's limits
// (udp/udp_config.h) are set before any run exists and are kept beside it.
//
// Relay thread only, but for the registry: the live run is set and cleared by the thread that
// runs it (or by a test that makes a run of its own), and read by the operations that the
// run's thread calls.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "icmp/icmp_error.h"
#include "run/run_slot.h"
#include "udp/flow_table.h"
#include "udp/udp_buffers.h"
#include "udp/udp_poll.h"

// DNS redirection: queries to TUNNEL_DNS_ADDRESS:DNS_PORT, or to [TUNNEL_DNS_ADDRESS6]:DNS_PORT,
// go to 127.0.0.1 at the low 16 bits of port.
struct DnsRedirect {
  bool enabled = false;
  int32_t port = 0;  // as the host gave it
};

struct RelayRun {
  RelayRun() = default;
  RelayRun(const RelayRun&) = delete;
  RelayRun& operator=(const RelayRun&) = delete;

  JNIEnv* env = nullptr;  // of the thread that called startHandling; protect() and exceptions
  int tunFd = -1;
  int ctrlFd = -1;
  RunStop stop;  // requested by stopHandling; its descriptor wakes the wait
  DnsRedirect dns;
  FlowTableState flows;             // the flows, their pool, the cap and the idle timeout
  RelayPoll poll;                   // the wait set and the ready sockets of the last wait
  RelayBuffers* buffers = nullptr;  // made at the run's start, or at its first use
  uint32_t ctrlDropsCounted = 0;    // the control socket's kernel drops counted so far
  IcmpErrorRateLimiter icmpErrors;  // the ICMP errors handed back (udp/error_relay.h)
};

struct RelayRuns {
  RunSlot slot;
  std::atomic<RelayRun*> live{nullptr};
};
extern RelayRuns g_udpRuns;

// The live run. Only while one is live: on its thread, between a RelayRunScope's making and
// its end.
inline RelayRun& relayRun() {
  return *g_udpRuns.live.load(std::memory_order_relaxed);
}

// Makes run the live run while it exists; at its end releases what the run holds (its flows
// and their sockets, its wait set, its buffers) and leaves no run live.
class RelayRunScope {
 public:
  explicit RelayRunScope(RelayRun& run);
  ~RelayRunScope();
  RelayRunScope(const RelayRunScope&) = delete;
  RelayRunScope& operator=(const RelayRunScope&) = delete;
};
