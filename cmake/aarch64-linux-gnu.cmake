# Cross build for 64-bit ARM Linux (Debian arm64, e.g. Raspberry Pi OS 64-bit).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PELORN_TRIPLE aarch64-linux-gnu)
set(PELORN_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
