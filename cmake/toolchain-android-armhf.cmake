# The Android branches of the build for 32-bit ARM: the armhf cross build
# (toolchain-armhf.cmake) against Android's jni.h and the armhf build of the platform's
# liblog (android-host.cmake). That liblog is Debian's android-liblog:armhf, unpacked by
# scripts/deps.sh into /opt/kpx-android-armhf rather than installed: installing it would
# bring a second armhf C library (libc6:armhf) beside the cross toolchain's, which the armhf
# programs run under qemu-arm could then load with the toolchain's loader. Its own
# dependencies (libc, libstdc++, libgcc_s) come from the cross toolchain's sysroot.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-armhf.cmake)
set(KPX_ANDROID_MULTIARCH arm-linux-gnueabihf)
set(KPX_ANDROID_LIBDIR /opt/kpx-android-armhf/usr/lib/arm-linux-gnueabihf/android)
include(${CMAKE_CURRENT_LIST_DIR}/android-host.cmake)
