# Cross-compiles for Windows x86-64 with Debian's mingw-w64 (POSIX threads
# flavour, which std::jthread and std::stop_token need).
#   cmake --preset windows      (build-windows; see CMakePresets.json)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without a futex, this C++ library's own semaphore (atomic waits over a
# proxy) can lose a wake-up: a std::stop_callback destroyed while another
# thread runs it then waits for ever (seen as a console read that a stop
# had ended, and a driver test, hanging under wine). The library's other
# semaphore, over winpthreads' sem_t, has no such fault.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

# One self-contained .exe: no libstdc++/libgcc/winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and test discovery run the .exe files through wine, when it is there
# (by way of wine-run.sh, which starts again a launch wine ended before the
# program ran).
find_program(VORNLET_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VORNLET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${VORNLET_WINE})
endif()
