# cmake -DKPX_BUILD_DIR=... -DKPX_WORK_DIR=... -DKPX_CONSUMER_DIR=... [-DKPX_SANITIZE=...]
#       [-DKPX_C_COMPILER=... -DKPX_CXX_COMPILER=...] [-DKPX_TOOLCHAIN_FILE=...]
#       [-DKPX_EMULATOR=...] [-DKPX_EXPECT_STDERR=REGEX] -P install_test.cmake
# Installs the build into a fresh prefix, builds the consumer project against it alone
# (find_package(kpx) with only that prefix to search) and runs the consumer: with the
# toolchain file the library was built with, under the emulator (a ;-list) of a cross
# build. KPX_EXPECT_STDERR: what the consumer's standard error (its log) must match.
foreach(_var KPX_BUILD_DIR KPX_WORK_DIR KPX_CONSUMER_DIR)
  if(NOT ${_var})
    message(FATAL_ERROR "${_var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
  set(last_error "${err}" PARENT_SCOPE)
endfunction()

set(prefix ${KPX_WORK_DIR}/prefix)
set(consumer_build ${KPX_WORK_DIR}/consumer)
file(REMOVE_RECURSE ${KPX_WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${KPX_BUILD_DIR} --prefix ${prefix})
foreach(_file include/kpx/packet/packet.h include/kpx/tun/kpx_hooks.h include/kpx/common/export.h
              lib/cmake/kpx/kpxConfig.cmake lib/cmake/kpx/kpxConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${_file})
    message(FATAL_ERROR "the install has no ${_file}")
  endif()
endforeach()

# A sanitized library needs its runtime in the program that loads it.
set(flags)
if(KPX_SANITIZE)
  set(_s -fsanitize=${KPX_SANITIZE})
  list(APPEND flags -DCMAKE_C_FLAGS=${_s} -DCMAKE_CXX_FLAGS=${_s} -DCMAKE_EXE_LINKER_FLAGS=${_s})
endif()
if(KPX_TOOLCHAIN_FILE)
  list(APPEND flags -DCMAKE_TOOLCHAIN_FILE=${KPX_TOOLCHAIN_FILE})
endif()
# A cross toolchain looks for packages only below its sysroot: the prefix's config is named
# directly.
if(KPX_EMULATOR)
  list(APPEND flags -Dkpx_DIR=${prefix}/lib/cmake/kpx)
endif()
if(KPX_C_COMPILER)
  list(APPEND flags -DCMAKE_C_COMPILER=${KPX_C_COMPILER} -DCMAKE_CXX_COMPILER=${KPX_CXX_COMPILER})
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${KPX_CONSUMER_DIR} -B ${consumer_build}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${flags})
run("building the consumer" ${CMAKE_COMMAND} --build ${consumer_build})
run("the consumer" ${KPX_EMULATOR} ${consumer_build}/kpx_consumer)
if(NOT last_output MATCHES "consumer: ok")
  message(FATAL_ERROR "the consumer did not report ok:\n${last_output}")
endif()
if(KPX_EXPECT_STDERR AND NOT last_error MATCHES "${KPX_EXPECT_STDERR}")
  message(FATAL_ERROR "the consumer's log does not match ${KPX_EXPECT_STDERR}:\n${last_error}")
endif()
message(STATUS "${last_output}")
