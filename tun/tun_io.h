// Waiting for and reading one packet from the TUN descriptor. Both report a signal that
// interrupted them as nothing having happened: the caller tests its stop request and comes
// back, and no signal counts as a failure.
#pragma once

enum class WaitResult {
  kReadable,  // a read will not block (a packet, or an error or hang-up that read reports)
  kIdle,      // a signal came
  kStopped,   // the run's stop descriptor became readable, and tunFd is not
  kFailed,    // *error holds the errno; EBADF for a descriptor that is not open
};

// Waits with poll, with no timeout, until tunFd is readable or stopFd (the run's eventfd)
// is; any descriptor number works. An idle tunnel wakes nobody.
WaitResult waitForPacket(int tunFd, int stopFd, int* error);

// One read of at most PACKET_BUFFER_SIZE bytes (the largest IPv4 packet, so no packet is
// cut) into buffer: the number of bytes read, 0 when there was nothing (a signal, or EAGAIN
// on the run's non-blocking descriptor), or -1 with the errno in *error. An empty read is a
// failure with *error 0: a TUN device never gives one.
int readPacket(int tunFd, unsigned char* buffer, int* error);
