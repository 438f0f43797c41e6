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

// One read of at most PACKET_BUFFER_SIZE bytes (the largest IPv4 packet, so no packet is
// cut) into buffer: the number of bytes read, 0 when there was nothing (a signal, or EAGAIN
// on the run's non-blocking descriptor), or -1 with the errno in *error. An empty read is a
// failure with *error 0: a TUN device never gives one.
int readPacket(int tunFd, unsigned char* buffer, int* error);
