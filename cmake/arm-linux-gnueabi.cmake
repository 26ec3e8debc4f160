# Cross build for 32-bit ARM Linux with software floating point (Debian
# armel: ARMv5TE, which also runs on the ARMv6 of a Raspberry Pi 1, Zero and
# Zero W). Its programs run under qemu-user as an ARM1176, the Pi Zero's
# processor, so that an instruction newer than that fails the tests.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PELORN_TRIPLE arm-linux-gnueabi)
set(PELORN_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
if(PELORN_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORN_QEMU_PROGRAM} -cpu arm1176)
endif()
