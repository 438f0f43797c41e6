# Cross build for 32-bit ARM (armhf) with Debian's arm-linux-gnueabihf toolchain. Test
# executables run under qemu-arm, so ctest runs them as it would natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KPX_ARMHF_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${KPX_ARMHF_SYSROOT})

# Libraries and packages come from the ARM sysroot only, never the host's x86 ones; the
# host's programs run as they are. Headers may come from the host too: jni.h is taken
# from the host's JDK (it does not depend on the architecture beyond jni_md.h's types).
set(CMAKE_FIND_ROOT_PATH ${KPX_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
