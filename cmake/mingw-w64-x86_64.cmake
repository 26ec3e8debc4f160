# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# flavour, so std::thread and std::mutex work). The program is linked fully
# static: pelorn.exe needs nothing that Windows 10 does not ship.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELORN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELORN_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw-w64 sysroot only; programs
# (python, the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PELORN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# nlohmann/json and fmt are header-only and taken from the build machine's
# Debian packages; the package files in mingw-w64/ expose those two header
# trees alone, never the rest of /usr/include.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64 CACHE PATH "" FORCE)
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64 CACHE PATH "" FORCE)
# GoogleTest is built from Debian's sources for the unit tests.
set(PELORN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")

# Tests run under wine when it is there; the throwaway prefix is chosen by
# whoever runs them (WINEPREFIX), scripts/test-windows makes one.
find_program(PELORN_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PELORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORN_WINE})
endif()
