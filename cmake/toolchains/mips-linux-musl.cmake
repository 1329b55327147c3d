# Big-endian MIPS32 with musl: the older Atheros routers.
set(HUED_CROSS_TARGET mips-linux-musl)
set(HUED_CROSS_PROCESSOR mips)
set(HUED_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
