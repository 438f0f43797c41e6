/*
 * Maps a flow record to its slot and identity in the relay's figures. The start hook passes both,
 * while counting and ending pass the slot alone, so a flow has to be started before it is counted.
 */
#include "udp/relay_figures.h"

#include <cstring>

#include "udp/flow_table.h"
#include "udp/relay_run.h"

namespace {

// The difference counts records, so pool + 3 gives 3; flow must be the pool's own record, since a
// copy has no valid index.
uint32_t slotOf(const UDPCacheEntry& flow) {
  return static_cast<uint32_t>(&flow - relayRun().flows.pool);
}

FlowIdentity identityOf(const UDPCacheEntry& flow) {
  FlowIdentity id;
  id.protocol = flow.protocol;
  id.ipVersion = flow.ipVersion;
  id.appPort = flow.srcPort;
  id.dstPort = flow.dstPort;
  if (const FlowAddresses6* addresses = flowAddresses6(flow)) {
    std::memcpy(id.app, addresses->src.bytes, sizeof id.app);
    std::memcpy(id.dst, addresses->dst.bytes, sizeof id.dst);
  } else {
    setFlowAddresses4(&id, flow.srcIP, flow.dstIP);
  }
  return id;
}

}  // namespace

void startRelayFigures(const UDPCacheEntry& flow) {
  startFlowFiguresAt(FigureArea::kRelay, slotOf(flow), identityOf(flow), flow.lastActivity);
}

void countRelayFromApp(const UDPCacheEntry& flow, unsigned int bytes) {
  countFromApp(FigureArea::kRelay, slotOf(flow), bytes, flow.lastActivity);
}

void countRelayToApp(const UDPCacheEntry& flow, unsigned int bytes) {
  countToApp(FigureArea::kRelay, slotOf(flow), bytes, flow.lastActivity);
}

void endRelayFigures(const UDPCacheEntry& flow, FlowEnd how) {
  endFlowFigures(FigureArea::kRelay, slotOf(flow), how);
}
