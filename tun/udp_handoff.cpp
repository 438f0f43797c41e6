#include "tun/udp_handoff.h"

#include <sys/socket.h>

#include <cerrno>

#include "errors/error_storage.h"
#include "log/log.h"
#include "tun/tun_log.h"

void handOffUdp(int localSocket, const Packet& packet) {
  if (::send(localSocket, packet.getData(), packet.getPacketSize(), 0) < 0) {
    const int error = errno;
    __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "Couldn't sent UDP packet!");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_UDP_SEND, error);
  }
}
