#include <cerrno>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log.h"
#include "tun/tun_handler.h"
#include "tun/tun_log.h"

bool createLocalUDPSocket(TunRun& run) {
  if (g_tunRuns.openStop(&run.stop) && udpLinkOpen()) return true;
  const int error = errno;
  __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "Couldn't create UDP local socket!");
  ErrorStorage::incrementCounter(ErrorStorage::ERR_LOCAL_UDP_SOCKET, error);
  JNIUtils::throwException(run.env, JNIUtils::SocketException,
                           Consts::Exception::UDP_CTRL_SOCKET_ERROR);
  return false;
}
