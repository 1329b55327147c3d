# Little-endian MIPS32 with musl: the MT7621 family.
set(HUED_CROSS_TARGET mipsel-linux-musl)
set(HUED_CROSS_PROCESSOR mipsel)
set(HUED_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
