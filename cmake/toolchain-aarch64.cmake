# Cross build for 64-bit ARM (aarch64, the arm64-v8a ABI) with Debian's aarch64-linux-gnu
# toolchain. Test executables run under qemu-aarch64, so ctest runs them as it would natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KPX_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${KPX_AARCH64_SYSROOT})

# Libraries and packages come from the aarch64 sysroot only, never the host's x86 ones; the
# host's programs run as they are. jni.h comes from the host's JDK, as in the armhf build.
set(CMAKE_FIND_ROOT_PATH ${KPX_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
