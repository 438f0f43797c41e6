#include "tun/udp_handoff.h"

#include <sys/socket.h>

#include <cerrno>

#include "errors/error_storage.h"
#include "log/log.h"
#include "tun/tun_log.h"

// A connected UDP socket reports the kernel's refusal of an earlier datagram (no relay
// listening) on a later send, which then sends nothing. That send is made once more, so each
// refusal counts the one datagram that was lost and the packet at hand still goes out, also
// the first one after the relay has come up.
void handOffUdp(int localSocket, const Packet& packet) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::send(localSocket, packet.getData(), packet.getPacketSize(), 0) >= 0) return;
    const int error = errno;
    __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "Couldn't sent UDP packet!");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_UDP_SEND, error);
    if (error != ECONNREFUSED) return;
  }
}
