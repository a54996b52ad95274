# Windows build: 32-bit i686 with mingw-w64's posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TARVELO_MINGW i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVELO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVELO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVELO_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARVELO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything we ship must start on a bare Windows: link the runtimes in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# -O2, not CMake's -O3 for Release: the runtimes are linked in, and the program stays under
# 1 MiB; it waits on the network, not on its code.
# A build folder configured before keeps its cache: its value is replaced only when it is
# CMake's default, so flags a maker gave stay.
foreach(lang C CXX)
  if(NOT DEFINED CACHE{CMAKE_${lang}_FLAGS_RELEASE} OR
     "$CACHE{CMAKE_${lang}_FLAGS_RELEASE}" STREQUAL "-O3 -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build" FORCE)
  endif()
endforeach()
