// The relay's packet buffers, RELAY_BATCH slots for the datagrams that come in on its
// control channel and RELAY_BATCH for the answers it builds, each slot PACKET_BUFFER_SIZE
// bytes (the largest IPv4 packet), on the heap: 4 MiB of address space per run, of which
// only the pages that datagrams reach are ever touched, held by the run (udp/relay_run.h).
// A run allocates them when it
// starts and frees them when it ends; no datagram allocates. Relay thread only: the
// operations act on the live run's buffers.
#pragma once

#include "common/net_constants.h"

// Datagrams taken from one socket, or sent on one, with one system call, at most: as many as
// an app endpoint's flows take in a burst, so that one turn of the relay serves them.
constexpr int RELAY_BATCH = 32;

struct RelayBuffers {
  unsigned char control[RELAY_BATCH][PACKET_BUFFER_SIZE];
  unsigned char answer[RELAY_BATCH][PACKET_BUFFER_SIZE];
};

// Allocates the live run's buffers unless they exist. False when the memory is not there.
bool openRelayBuffers();
// Frees them.
void closeRelayBuffers();

// Slot 0 to RELAY_BATCH - 1 of the live run's buffers, allocated here when the run has not
// opened them yet (forwarding called on its own, as in tests); null only when that
// allocation fails.
unsigned char* relayControlBuffer(int slot = 0);
unsigned char* relayAnswerBuffer(int slot = 0);
