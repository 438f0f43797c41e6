#!/usr/bin/env bash
# check-exports.sh LIBRARY: fails when the shared library exports a symbol beyond the
# library's stated interface. Each entry below is an extended regular expression that must
# match a whole demangled name, parameter list included. JNIENV is the name of the struct
# behind JNIEnv: JNIEnv_ in the JDK's jni.h, _JNIEnv in Android's.
set -euo pipefail
lib=$1

JNIENV='(JNIEnv_|_JNIEnv)'
allowed=(
  # Entry and exit.
  'JNI_OnLoad' 'JNI_OnUnload'
  # The natives of the Java host classes.
  'Java_com_kestrin_kpx_ErrorStorage_updateNativeCounters'
  'Java_com_kestrin_kpx_FlowFigures_(pullRecords|setEnabled)'
  'Java_com_kestrin_kpx_NativeTcpSocketCache_(getCacheEntry6?|getOriginalPort6?)'
  'Java_com_kestrin_kpx_NativeTunPacketHandler_(configureTunHandling|startTunHandling|stopTunHandling)'
  'Java_com_kestrin_kpx_NativeUdpHookHandler_(startHandling|stopHandling|configureRelay)'
  'Java_com_kestrin_kpx_NativePacketCapture_(startCapture|stopCapture|isCapturing)'
  'Java_com_kestrin_kpx_NorvaneInitializer_(nativeConfigureSocketProtectionMethod|nativeConfigurePacketLogger)'
  # The bridge: VM, environments, classes, exceptions, constants.
  'gJavaVM'
  'getEnv\(bool\*\)'
  'releaseEnv\(bool\)'
  'globalify\('"${JNIENV}"'\*, _jobject\*\)'
  'findClass\('"${JNIENV}"'\*, char const\*\)'
  'JNIUtils::(RuntimeException|SocketException)'
  'JNIUtils::throwException\(('"${JNIENV}"'\*, )?_jclass\*, char const\*\)'
  'Consts::(Java|Exception)::[A-Z_]+'
  # The callbacks.
  'JNIUtils::protect\(('"${JNIENV}"'\*, )?int\)'
  'JNIUtils::logPacket\(('"${JNIENV}"'\*, )?unsigned char\*, unsigned int\)'
  'g_(protectSocket|logPacket)(Class|MethodID)'
  # The error counters.
  'ErrorStorage::incrementCounter\(ErrorStorage::ErrorType, int\)'
  'ErrorStorage::getAndResetCounters\(unsigned int\*\)'
  'ErrorStorage::getNumOfCounters\(\)'
  # The packet view: members of the class.
  'Packet::~?[A-Za-z0-9_]+\(.*\)( const)?'
  # The TCP redirect table and the TUN loop's hooks.
  'setCacheEntry' 'getCacheEntry' 'g_tcpCache' 'kpxRegisterHooks'
  # Defined by the linker.
  '_init' '_fini' '__bss_start' '_edata' '_end'
)

symbols=$(nm -D --defined-only "${lib}" | awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
  c++filt)
unexpected=$(printf '%s\n' "${symbols}" | grep -Exv -f <(printf '%s\n' "${allowed[@]}") || true)
if [ -n "${unexpected}" ]; then
  echo "${lib} exports symbols beyond its interface:"
  printf '%s\n' "${unexpected}" | sed 's/^/  /'
  exit 1
fi
echo "${lib}: $(printf '%s\n' "${symbols}" | grep -c .) exported symbols, all in the interface"
