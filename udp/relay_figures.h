// The relay's hooks into the flow figures (flows/flow_figures.h): each UDP and echo flow of
// the live run has the figures of the relay's area at its record's index in the run's pool.
// Relay thread only, like the flow table; each call is a few stores, no lock, no allocation,
// no system call (the times are the flow's lastActivity, which the table has just set).
#pragma once

#include <cstdint>

#include "flows/flow_figures.h"

struct UDPCacheEntry;

// A new flow of the table, its key and addresses set: its figures start.
void startRelayFigures(const UDPCacheEntry& flow);
// A datagram or echo request of bytes (the whole IP packet) that the application sent into the
// flow, after the table has touched it.
void countRelayFromApp(const UDPCacheEntry& flow, unsigned int bytes);
// An answer or echo reply of bytes (the whole IP packet) written into the TUN device for it.
void countRelayToApp(const UDPCacheEntry& flow, unsigned int bytes);
// The flow's end, before its record goes back to the pool; the first call for a flow names how.
void endRelayFigures(const UDPCacheEntry& flow, FlowEnd how);
