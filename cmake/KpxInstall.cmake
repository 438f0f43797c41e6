# cmake --install: libkpx.so (with libkpxlog.so outside Android), the headers that native
# code in the same process includes, and a package config, so that another CMake project can
# find_package(kpx) and link kpx::kpx.
#
# Headers keep the paths they have in this tree below include/kpx (include/kpx/packet/packet.h
# and so on), and kpx::kpx puts include/kpx on its users' include path, so "packet/packet.h"
# and the headers' own includes ("common/export.h") resolve as they do here.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KPX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kpx)
set(KPX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kpx)

set(KPX_PUBLIC_HEADERS
    bridge/callbacks.h
    bridge/consts.h
    bridge/jni_utils.h
    common/byte_order.h
    common/export.h
    common/net_constants.h
    errors/error_storage.h
    log/log.h
    packet/packet.h
    tun/kpx_hooks.h
    tun/tcp_cache.h)
# On Android log/log.h includes the platform's <android/log.h>; elsewhere ours.
if(NOT ANDROID)
  list(APPEND KPX_PUBLIC_HEADERS log/android_log.h)
endif()
foreach(_header ${KPX_PUBLIC_HEADERS})
  get_filename_component(_dir ${_header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${_header} DESTINATION ${KPX_INSTALL_INCLUDEDIR}/${_dir})
endforeach()

target_include_directories(kpx INTERFACE $<INSTALL_INTERFACE:${KPX_INSTALL_INCLUDEDIR}>)
# Users of kpx::kpx get the log call too (log/log.h): kpx::kpxlog is libkpxlog.so, or on
# Android the platform's liblog.
target_link_libraries(kpx INTERFACE kpx_log)
set_target_properties(kpx_log PROPERTIES EXPORT_NAME kpxlog)
install(TARGETS kpx kpx_log EXPORT kpxTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(NOT ANDROID)
  target_include_directories(kpx_log INTERFACE $<INSTALL_INTERFACE:${KPX_INSTALL_INCLUDEDIR}>)
  # The installed libkpx.so finds libkpxlog.so beside it.
  set_target_properties(kpx PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
install(EXPORT kpxTargets NAMESPACE kpx:: FILE kpxTargets.cmake DESTINATION ${KPX_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kpxConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/kpxConfig.cmake
                              INSTALL_DESTINATION ${KPX_INSTALL_CMAKEDIR})
# Until 1.0 a minor version may change the native interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kpxConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kpxConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kpxConfigVersion.cmake
        DESTINATION ${KPX_INSTALL_CMAKEDIR})

# The install test: cmake --install into a fresh prefix, then a separate project that
# find_package(kpx)s it, links kpx::kpx and runs (tests/install/consumer).
if(KPX_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME kpx_install
           COMMAND ${CMAKE_COMMAND} -DKPX_BUILD_DIR=${PROJECT_BINARY_DIR}
                   -DKPX_WORK_DIR=${PROJECT_BINARY_DIR}/install-test
                   -DKPX_CONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/install/consumer
                   -DKPX_SANITIZE=${KPX_SANITIZE} -DKPX_C_COMPILER=${CMAKE_C_COMPILER}
                   -DKPX_CXX_COMPILER=${CMAKE_CXX_COMPILER}
                   -DKPX_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
                   -P ${PROJECT_SOURCE_DIR}/tests/install/install_test.cmake)
  set_tests_properties(kpx_install PROPERTIES LABELS install TIMEOUT 300)
endif()
