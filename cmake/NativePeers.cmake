# The native programs the Windows tests run beside wine: the development
# server, the network peers and the program that drives vornlet.exe.
# Run by the Windows build's ctest (test native_peers):
#   cmake -DSOURCE=<source> -DBUILD=<native build> -P NativePeers.cmake
# A build folder that is not configured yet is, as the release preset's.
if(NOT EXISTS ${BUILD}/CMakeCache.txt)
  if(BUILD STREQUAL "${SOURCE}/build-release")
    execute_process(COMMAND ${CMAKE_COMMAND} --preset release WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE rc)
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DVORNLET_TESTS_IN_ALL=OFF RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring ${BUILD} failed")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target vornlet-devserver vornlet-netpeers windows_smoke_test
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the native peers in ${BUILD} failed")
endif()
