// Waiting for and reading one packet from the TUN descriptor. Both report a signal that
// interrupted them as nothing having happened: the caller tests its stop request and comes
// back, and no signal counts as a failure.
#pragma once

enum class WaitResult {
  kReadable,  // a read will not block (a packet, or an error or hang-up that read reports)
  kIdle,      // the second passed, or a signal came
  kFailed,    // *error holds the errno; EBADF for a descriptor that is not open
};

// Waits up to one second for tunFd with poll, so any descriptor number works.
WaitResult waitForPacket(int tunFd, int* error);

// One read of at most PACKET_BUFFER_SIZE bytes into buffer: the number of bytes read, 0
// when a signal interrupted it, or -1 with the errno in *error. An empty read is a failure
// with *error 0: a TUN device never gives one.
int readPacket(int tunFd, unsigned char* buffer, int* error);
