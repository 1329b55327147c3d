# 32-bit ARM (hard float) with musl.
set(HUED_CROSS_TARGET arm-linux-musleabihf)
set(HUED_CROSS_PROCESSOR arm)
set(HUED_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
