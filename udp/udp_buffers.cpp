#include "udp/udp_buffers.h"

#include <new>

#include "common/net_constants.h"

namespace {

struct RelayBuffers {
  unsigned char control[RELAY_BATCH][PACKET_BUFFER_SIZE];
  unsigned char answer[RELAY_BATCH][PACKET_BUFFER_SIZE];
};

RelayBuffers* g_relayBuffers = nullptr;

}  // namespace

bool openRelayBuffers() {
  // Not value-initialised: every byte is written before it is read.
  if (g_relayBuffers == nullptr) g_relayBuffers = new (std::nothrow) RelayBuffers;
  return g_relayBuffers != nullptr;
}

void closeRelayBuffers() {
  delete g_relayBuffers;
  g_relayBuffers = nullptr;
}

unsigned char* relayControlBuffer(int slot) {
  return openRelayBuffers() ? g_relayBuffers->control[slot] : nullptr;
}

unsigned char* relayAnswerBuffer(int slot) {
  return openRelayBuffers() ? g_relayBuffers->answer[slot] : nullptr;
}
