# kpx_jni: the JNI headers. The NDK's sysroot has them on Android (on a Linux host,
# android-host.cmake puts Android's jni.h where the sysroot's stands); elsewhere they come
# from the JDK (JAVA_HOME, or the OpenJDK 17 that Debian installs).
add_library(kpx_jni INTERFACE)
if(NOT ANDROID)
  set(_kpx_jdk_hints $ENV{JAVA_HOME} /usr/lib/jvm/java-17-openjdk-amd64 /usr/lib/jvm/default-java)
  find_path(KPX_JNI_INCLUDE jni.h PATHS ${_kpx_jdk_hints} PATH_SUFFIXES include NO_DEFAULT_PATH)
  if(NOT KPX_JNI_INCLUDE)
    message(FATAL_ERROR "jni.h not found: set JAVA_HOME to a JDK")
  endif()
  target_include_directories(kpx_jni SYSTEM INTERFACE ${KPX_JNI_INCLUDE} ${KPX_JNI_INCLUDE}/linux)
endif()
