/*
 * Gives the live run one heap block of packet slots, made on first use by whichever accessor comes
 * first and kept until closed.
 */
#include "udp/udp_buffers.h"

#include <new>

#include "udp/relay_run.h"

bool openRelayBuffers() {
  RelayBuffers*& buffers = relayRun().buffers;
  // Not value-initialised: every byte is written before it is read.
  if (buffers == nullptr) buffers = new (std::nothrow) RelayBuffers;
  return buffers != nullptr;
}

void closeRelayBuffers() {
  RelayBuffers*& buffers = relayRun().buffers;
  delete buffers;
  // A repeated close then deletes null harmlessly, and a later open allocates afresh.
  buffers = nullptr;
}

unsigned char* relayControlBuffer(int slot) {
  return openRelayBuffers() ? relayRun().buffers->control[slot] : nullptr;
}

unsigned char* relayAnswerBuffer(int slot) {
  return openRelayBuffers() ? relayRun().buffers->answer[slot] : nullptr;
}
