# The Android branches of the build for this x86-64 host, against Debian's Android jni.h and
# liblog (android-host.cmake). Not a cross build: the JVM tests and the end-to-end run load
# the library into the host's JVM, whose JNI is the one Android's jni.h describes.
set(KPX_ANDROID_MULTIARCH x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/android-host.cmake)
