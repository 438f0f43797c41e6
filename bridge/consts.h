// Java class names, method signatures and exception messages used across the library.
#pragma once

#include "common/export.h"

namespace Consts {
namespace Java {
extern KPX_EXPORT const char* RUNTIME_EXCEPTION_CLASS;
extern KPX_EXPORT const char* SOCKET_EXCEPTION_CLASS;
extern KPX_EXPORT const char* const ILLEGAL_STATE_EXCEPTION;
extern KPX_EXPORT const char* const ILLEGAL_ARGUMENT_EXCEPTION;
extern KPX_EXPORT const char* SOCKET_PROTECTION_METHOD_SIGNATURE;
extern KPX_EXPORT const char* PACKET_LOGGING_METHOD_SIGNATURE;
extern KPX_EXPORT const char* ERROR_STORAGE_CLASS;
extern KPX_EXPORT const char* ERROR_STORAGE_ADD_SAMPLE_FUNCTION;
extern KPX_EXPORT const char* ERROR_STORAGE_ADD_SAMPLE_SIGNATURE;
}  // namespace Java

// Messages of the SocketException that the packet loops raise.
namespace Exception {
extern KPX_EXPORT const char* TUN_READ_ERROR;
extern KPX_EXPORT const char* TUN_SELECT_ERROR;
extern KPX_EXPORT const char* UDP_READ_ERROR;
extern KPX_EXPORT const char* UDP_SELECT_ERROR;
extern KPX_EXPORT const char* UDP_CTRL_BIND_ERROR;
extern KPX_EXPORT const char* UDP_CTRL_SOCKET_ERROR;
}  // namespace Exception
}  // namespace Consts
