# kpx_add_test(NAME SOURCES... [NETNS] [LIBS ...] [LABELS ...])
# One GoogleTest executable linked with what it tests and the test support (tests/support/),
# registered with CTest. NETNS runs the tests in a private network namespace
# (tests/support/netns.h) that holds the tunnel's addresses.
# Cross builds run it through CMAKE_CROSSCOMPILING_EMULATOR (qemu-arm).
if(KPX_BUILD_TESTS)
  enable_testing()
  # A cross build compiles GoogleTest from source for its target: an installed one is the
  # host's.
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest QUIET)
  endif()
  if(NOT GTest_FOUND AND EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # GoogleTest 1.11 and later name their targets GTest:: themselves.
    foreach(_lib gtest gtest_main gmock)
      if(NOT TARGET GTest::${_lib})
        add_library(GTest::${_lib} ALIAS ${_lib})
      endif()
    endforeach()
  endif()
endif()

function(kpx_add_test name)
  if(NOT KPX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  if(T_NETNS)
    set(_main kpx_netns_main)
  else()
    set(_main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE kpx_core kpx_log_capture kpx_test_gtest ${_main}
                                        GTest::gmock ${T_LIBS})
  if(T_NETNS AND CMAKE_CROSSCOMPILING_EMULATOR)
    # An emulated process has threads of the emulator's own, and the kernel gives a
    # multi-threaded process no new user namespace. Without root, a native unshare makes
    # it first, and the test then makes its network namespace as root inside it.
    add_test(NAME ${name}
             COMMAND sh -c "[ \"$(id -u)\" -eq 0 ] || exec unshare --user --map-root-user \"$@\"; exec \"$@\""
                     sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
