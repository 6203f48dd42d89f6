# Cross-compiles for 64-bit Windows with MinGW-w64 (Debian packages
# g++-mingw-w64-x86-64-posix, mingw-w64-tools). The posix thread model gives
# std::thread, std::mutex and thread-safe statics through winpthread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVIZ_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVIZ_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVIZ_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVIZ_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${KORVIZ_MINGW_TRIPLET}-objdump)

# Libraries and headers come from the MinGW-w64 sysroot only; programs from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVIZ_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
