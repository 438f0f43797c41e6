#include "udp/udp_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/callbacks.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "packet/packet.h"
#include "udp/udp_cache.h"
#include "udp/udp_poll.h"

JNIEnv* g_udpEnv = nullptr;
bool g_dnsRedirectEnabled = false;
int32_t g_dnsRedirectPort = 0;

namespace {

constexpr const char* TAG = "[NDK] UdpHookHandler";
constexpr unsigned int UDP_HEADER_SIZE = 8;
// An answer is received behind room for a 20-byte IPv4 and an 8-byte UDP header.
constexpr unsigned int ANSWER_OFFSET = 28;
constexpr unsigned int MAX_ANSWER = PACKET_BUFFER_SIZE - ANSWER_OFFSET;
constexpr unsigned short PROTOCOL_UDP = 17;

struct Endpoint {
  uint32_t address;  // host order
  uint16_t port;
};

bool redirectsDns(uint32_t address, uint16_t port) {
  return g_dnsRedirectEnabled && address == TUNNEL_DNS_ADDRESS && port == DNS_PORT;
}

// Where the datagrams of the application's destination go, and so who answers them.
Endpoint sendDestination(uint32_t address, uint16_t port) {
  if (redirectsDns(address, port))
    return {LOOPBACK_ADDRESS, static_cast<uint16_t>(g_dnsRedirectPort)};
  return {address, port};
}

sockaddr_in socketAddress(Endpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  return address;
}

// The answers' source as the application is to see it.
Endpoint answerSource(const UDPCacheEntry& flow) {
  if (g_dnsRedirectEnabled && flow.dstIP == LOOPBACK_ADDRESS && flow.dstPort == g_dnsRedirectPort)
    return {TUNNEL_DNS_ADDRESS, DNS_PORT};
  return {flow.dstIP, flow.dstPort};
}

void dropFlow(UDPCacheEntry* flow) {
  closeFlowSocket(flow);
  deleteCacheEntry(flow);
}

// Gives a new flow its socket: created, protected from the VPN, registered for answers.
// On failure the flow is deleted and false returned.
// A socket that never blocks the relay, closed by any exec of the host.
int newFlowSocket(const UDPCacheEntry* flow) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Out of descriptors: the least recently active flow gives up its own, once, so that
  // new traffic goes on and the process gets its descriptor back.
  if (fd == -1 && (errno == EMFILE || errno == ENFILE) && evictOldestFlow(flow, errno))
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd;
}

bool openFlowSocket(UDPCacheEntry* flow) {
  int fd = newFlowSocket(flow);
  if (fd == -1) {
    __android_log_print(
        ANDROID_LOG_ERROR, TAG,
        "UDP-CTRL handleOutgoingUDP - failed to create a socket for Internet transmission: %s",
        strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET, errno);
    deleteCacheEntry(flow);
    return false;
  }
  if (!JNIUtils::protect(g_udpEnv, fd)) {
    __android_log_print(
        ANDROID_LOG_ERROR, TAG,
        "UDP-CTRL handleOutgoingUDP - failed to protect a socket for Internet transmission: %s",
        strerror(errno));
    close(fd);
    deleteCacheEntry(flow);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_PROTECT, errno);
    return false;
  }
  if (!watchFlowSocket(fd, flow)) {
    __android_log_print(ANDROID_LOG_ERROR, TAG,
                        "UDP-CTRL handleOutgoingUDP - failed to watch a socket for answers: %s",
                        strerror(errno));
    close(fd);
    deleteCacheEntry(flow);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET, errno);
    return false;
  }
  flow->socketFd = fd;
  return true;
}

bool fromEndpoint(const sockaddr_in& sender, Endpoint expected) {
  return sender.sin_family == AF_INET && ntohl(sender.sin_addr.s_addr) == expected.address &&
         ntohs(sender.sin_port) == expected.port;
}

// Wraps the answer of received bytes at ANSWER_OFFSET and writes it into the TUN device.
int deliverAnswer(const UDPCacheEntry& flow, unsigned char* buffer, unsigned int received,
                  int tunFd) {
  const unsigned int n = received + ANSWER_OFFSET;
  const Endpoint source = answerSource(flow);
  const auto length = static_cast<unsigned short>(n);
  if (!Packet::buildIPv4Header(buffer, length, PROTOCOL_UDP, source.address, flow.srcIP) ||
      !Packet::buildUDPHeader(buffer, length, source.port, flow.srcPort)) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "REMOTE UDP buildUDP(%d) failed: %s", flow.socketFd,
                        strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_BUILD_REPLY, errno);
    return 0;
  }
  // A write that fails loses this answer only: the device, not the flow, is at fault, and
  // the flow's next answer may well get through.
  ssize_t written = write(tunFd, buffer, n);
  if (written == -1) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "REMOTE UDP write to TUN (from %d) failed: err=%s",
                        flow.socketFd, strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_TUN_WRITE, errno);
    return 1;
  }
  if (static_cast<size_t>(written) < n) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "REMOTE UDP write to TUN (from %d) failed: %d < %d",
                        flow.socketFd, static_cast<int>(written), static_cast<int>(n));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_TUN_SHORT_WRITE,
                                   static_cast<int>(written));
  }
  return 1;
}

}  // namespace

void handleOutgoingUDP(unsigned char* data, unsigned int length) {
  Packet packet(data, length);
  // validate() holds the UDP length between 8 and the IP payload, as a receiving host does.
  if (!packet.validate()) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, errno);
    return;
  }
  UDPCacheEntry* flow = addOrRetrieveEntry(packet);
  if (flow == nullptr) return;
  if (flow->socketFd == -1 && !openFlowSocket(flow)) return;

  const sockaddr_in to = socketAddress(sendDestination(packet.getDstIP(), packet.getDstPort()));
  unsigned int payloadLength = 0;
  const unsigned char* udp = packet.getPayload(payloadLength);
  // The datagram's data ends where its UDP length says; an empty datagram is sent as one.
  const unsigned int dataLength = packet.getUDPLength() - UDP_HEADER_SIZE;
  if (sendto(flow->socketFd, udp + UDP_HEADER_SIZE, dataLength, MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&to), sizeof to) != -1)
    return;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
    // A full send buffer drops this datagram, as a full link would; the flow goes on.
    __android_log_print(ANDROID_LOG_ERROR, TAG,
                        "UDP-CTRL handleOutgoingUDP could not send a UDP at once, dropped: %s",
                        strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SEND_DROPPED, errno);
    return;
  }
  __android_log_print(ANDROID_LOG_ERROR, TAG,
                      "UDP-CTRL handleOutgoingUDP failed to send a UDP to the Internet: %s",
                      strerror(errno));
  dropFlow(flow);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SENDTO, errno);
}

int handleIncomingUDP(UDPCacheEntry* flow, int tunFd) {
  unsigned char buffer[PACKET_BUFFER_SIZE];
  std::memset(buffer, 0, sizeof buffer);
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  // MSG_TRUNC gives the datagram's real length, so an answer that does not fit is known.
  // MSG_DONTWAIT keeps a readiness that has vanished from stalling the whole relay.
  ssize_t received =
      recvfrom(flow->socketFd, buffer + ANSWER_OFFSET, MAX_ANSWER, MSG_TRUNC | MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&sender), &senderLength);
  // The sender is checked first, so that no other sender can end the flow, not even with an
  // empty datagram, which from the peer counts as a failed receive.
  if (received >= 0 && !fromEndpoint(sender, sendDestination(flow->dstIP, flow->dstPort))) {
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
    __android_log_print(ANDROID_LOG_ERROR, TAG,
                        "REMOTE UDP recv(%d) dropped: sender %s:%d is not the flow's peer",
                        flow->socketFd, address, ntohs(sender.sin_port));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0);
    return 1;
  }
  if (received < 0) {
    const int error = errno;
    __android_log_print(ANDROID_LOG_ERROR, TAG, "REMOTE UDP recv(%d) failed: %s", flow->socketFd,
                        strerror(error));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_REMOTE_RECV, error);
    // A readiness that has vanished (the datagram taken back, say for a bad checksum) is
    // no failure of the flow.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR ? 1 : 0;
  }
  touchFlow(flow);
  if (static_cast<size_t>(received) > MAX_ANSWER) {
    __android_log_print(ANDROID_LOG_ERROR, TAG,
                        "REMOTE UDP recv(%d) dropped: answer of %d bytes exceeds %d",
                        flow->socketFd, static_cast<int>(received), static_cast<int>(MAX_ANSWER));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_ANSWER_TRUNCATED, 0);
    return 1;
  }
  return deliverAnswer(*flow, buffer, static_cast<unsigned int>(received), tunFd);
}
