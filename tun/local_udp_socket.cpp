#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "common/control_address.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "tun/local_udp_port.h"
#include "tun/tun_handler.h"
#include "tun/tun_log.h"

namespace {

// Connects fd to the relay's control socket and publishes the port the kernel chose for it.
bool connectToRelay(int fd) {
  const sockaddr_in relay = udpControlAddress();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) return false;
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
  g_tunLocalUdpPort.store(ntohs(own.sin_port), std::memory_order_release);
  return true;
}

}  // namespace

int createLocalUDPSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    const int error = errno;
    __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "Couldn't create UDP local socket!");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_LOCAL_UDP_SOCKET, error);
    JNIUtils::throwException(g_tunEnv, JNIUtils::SocketException,
                             Consts::Exception::UDP_CTRL_SOCKET_ERROR);
    return -1;
  }
  if (!connectToRelay(fd)) {
    const int error = errno;
    __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "Couldn't bind to the UDP local socket!");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_LOCAL_UDP_CONNECT, error);
    ::close(fd);
    JNIUtils::throwException(g_tunEnv, JNIUtils::SocketException,
                             Consts::Exception::UDP_CTRL_BIND_ERROR);
    return -1;
  }
  return fd;
}

void closeLocalUDPSocket() {
  // The port is withdrawn first: once closed, it may be given to another socket.
  g_tunLocalUdpPort.store(0, std::memory_order_release);
  if (g_localUdpSocket >= 0) ::close(g_localUdpSocket);
  g_localUdpSocket = -1;
}
