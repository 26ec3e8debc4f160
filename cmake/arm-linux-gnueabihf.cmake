# Cross build for 32-bit ARM Linux with hardware floating point (Debian armhf,
# e.g. Raspberry Pi OS 32-bit on a Pi 2 or later).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PELORN_TRIPLE arm-linux-gnueabihf)
set(PELORN_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
