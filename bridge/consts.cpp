#include "bridge/consts.h"

namespace Consts {
namespace Java {
const char* RUNTIME_EXCEPTION_CLASS = "java/lang/RuntimeException";
const char* SOCKET_EXCEPTION_CLASS = "java/net/SocketException";
const char* const ILLEGAL_STATE_EXCEPTION = "java/lang/IllegalStateException";
const char* const ILLEGAL_ARGUMENT_EXCEPTION = "java/lang/IllegalArgumentException";
const char* SOCKET_PROTECTION_METHOD_SIGNATURE = "(I)Z";
const char* PACKET_LOGGING_METHOD_SIGNATURE = "([BZ)V";
const char* ERROR_STORAGE_CLASS = "com/kestrin/android/dravik/service/vpn/ErrorStorage";
const char* ERROR_STORAGE_ADD_SAMPLE_FUNCTION = "addSample";
const char* ERROR_STORAGE_ADD_SAMPLE_SIGNATURE = "([BZ)V";
}  // namespace Java

namespace Exception {
const char* TUN_READ_ERROR = "TUN read failed";
const char* TUN_SELECT_ERROR = "TUN select failed";
const char* UDP_READ_ERROR = "UDP read failed";
const char* UDP_SELECT_ERROR = "UDP select failed";
const char* UDP_CTRL_BIND_ERROR = "UDP control socket bind has failed";
const char* UDP_CTRL_SOCKET_ERROR = "UDP control socket creation has failed";
}  // namespace Exception
}  // namespace Consts
