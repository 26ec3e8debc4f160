# Shared part of the Linux cross builds with Debian's cross g++: the including
# toolchain file sets PELORN_TRIPLE (the GNU triple, which is also Debian's
# multiarch directory) and PELORN_QEMU (the qemu-user program for the target).
#
# Libraries and their CMake and pkg-config files come from the target
# architecture's multiarch packages (libcurl4-openssl-dev:<arch> and so on,
# under /usr/lib/${PELORN_TRIPLE}); architecture-independent headers such as
# nlohmann/json are shared with the build machine.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${PELORN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELORN_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PELORN_TRIPLE})
# g++ 12 reports impossible overlaps in std::string assignments once they are
# inlined at -O2 (GCC bug 105329); the cross presets optimise and treat
# warnings as errors.
set(CMAKE_CXX_FLAGS_INIT -Wno-restrict)

# Package files are searched in /usr/lib/${PELORN_TRIPLE} and the
# architecture-independent /usr/share, never in the build machine's
# multiarch directory; pkg-config likewise sees the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PELORN_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# GoogleTest is built from Debian's sources for the unit tests.
set(PELORN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")

# Target programs run under qemu-user. Without -L the emulated loader and C
# library are the multiarch ones (libc6:<arch>), which is what libcurl was
# built against and what a real board has; the cross toolchain's own copy of
# the C library may be a different Debian revision.
find_program(PELORN_QEMU_PROGRAM ${PELORN_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(PELORN_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORN_QEMU_PROGRAM})
endif()
