# The Android branches of the build on a Linux host, without the NDK; included by
# toolchain-android-host.cmake (x86-64) and toolchain-android-armhf.cmake. It does what the
# NDK's toolchain file does for the project: ANDROID is set and __ANDROID__ defined, and
# Debian's Android packages stand where the NDK's sysroot stands, on every compile and link
# as the sysroot is:
#   - android-libnativehelper-dev: Android's own jni.h (/usr/include/android/nativehelper);
#   - android-liblog-dev: the platform's liblog, <android/log.h> (/usr/include/android) and
#     liblog.so (/usr/lib/<multiarch>/android), which on a Linux host writes to stderr.
# The caller sets KPX_ANDROID_MULTIARCH (x86_64-linux-gnu, arm-linux-gnueabihf) and, for a
# liblog unpacked elsewhere than the system's lib folder, KPX_ANDROID_LIBDIR.
set(ANDROID TRUE)
# This build, not the NDK's: the log capture of the tests is built over this liblog.
set(KPX_ANDROID_HOST TRUE)

set(KPX_ANDROID_INCLUDE /usr/include/android)
if(NOT KPX_ANDROID_LIBDIR)
  set(KPX_ANDROID_LIBDIR /usr/lib/${KPX_ANDROID_MULTIARCH}/android)
endif()
foreach(_file ${KPX_ANDROID_INCLUDE}/nativehelper/jni.h ${KPX_ANDROID_INCLUDE}/android/log.h
              ${KPX_ANDROID_LIBDIR}/liblog.so)
  if(NOT EXISTS ${_file})
    message(FATAL_ERROR "${_file} is missing: install android-libnativehelper-dev and "
                        "android-liblog-dev for ${KPX_ANDROID_MULTIARCH} (scripts/deps.sh)")
  endif()
endforeach()

# System directories, as the sysroot's are: searched after the project's own, and exempt
# from the project's warnings.
set(_kpx_android_cflags
    "-D__ANDROID__ -isystem ${KPX_ANDROID_INCLUDE}/nativehelper -isystem ${KPX_ANDROID_INCLUDE}")
set(CMAKE_C_FLAGS_INIT "${_kpx_android_cflags}")
set(CMAKE_CXX_FLAGS_INIT "${_kpx_android_cflags}")
# -llog finds liblog.so here, and the loader finds it at run time as a phone finds its own.
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT "-L${KPX_ANDROID_LIBDIR} -Wl,-rpath,${KPX_ANDROID_LIBDIR}")
endforeach()
