/*
 * Passes whole IP packets to the relay's link, with one private function behind every send so that
 * failures are logged and counted alike. UDP packets arrive here already validated, while echo
 * requests are recognised here, by a cheap protocol test and then a full parse.
 */
#include "tun/udp_handoff.h"

#include <cerrno>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "icmp/icmp_echo.h"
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
    // Keeps the error that udpLinkSend stored, or the initial 0 if it stored none.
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

bool handOffEchoRequest(const unsigned char* buffer, int n) {
  // The protocol byte first: every other packet leaves after one comparison.
  if (n < 20 || buffer[9] != PROTO_ICMP) return false;
  EchoRequest request{};
  if (!parseEchoRequest(buffer, static_cast<unsigned int>(n), &request)) return false;
  // The distance to the message is the IP header's length, options included: 20 + 64 sends 84
  // bytes, even if more were read. The result is true even when the send fails, so the caller does
  // not handle the packet again.
  handOff(buffer, static_cast<size_t>(request.message - buffer) + request.messageLength);
  return true;
}

bool handOffEchoRequest6(const unsigned char* buffer, int n) {
  if (n < static_cast<int>(IPV6_HEADER_SIZE) || buffer[6] != PROTO_ICMPV6) return false;
  EchoRequest6 request{};
  if (!parseEchoRequest6(buffer, static_cast<unsigned int>(n), &request)) return false;
  handOff(buffer, IPV6_HEADER_SIZE + request.messageLength);
  return true;
}
