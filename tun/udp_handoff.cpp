#include "tun/udp_handoff.h"

#include <cerrno>

#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "tun/tun_log.h"

namespace {

void handOff(const unsigned char* data, size_t length) {
  int error = 0;
  switch (udpLinkSend(data, length, &error)) {
    case LinkSend::kSent:
      return;
    case LinkSend::kNoRelay:
      error = ECONNREFUSED;
      break;
    case LinkSend::kFull:
      error = EAGAIN;
      break;
    case LinkSend::kFailed:
      break;
  }
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG, "Couldn't sent UDP packet!");
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_UDP_SEND, error);
}

}  // namespace

void handOffUdp(const Packet& packet) {
  handOff(packet.getData(), packet.getPacketSize());
}

void handOffUdp(const Packet6& packet) {
  handOff(packet.getData(), packet.getPacketSize());
}
