#include "tun/udp_handoff.h"

#include <cerrno>

#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "tun/tun_log.h"

void handOffUdp(const Packet& packet) {
  int error = 0;
  switch (udpLinkSend(packet.getData(), packet.getPacketSize(), &error)) {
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
