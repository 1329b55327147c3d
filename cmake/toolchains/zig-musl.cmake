# Cross-compiling with Zig's clang for a musl target, as OpenWrt builds for
# the router: included by the per-target files beside this one, after they
# set HUED_CROSS_TARGET (Zig's target triple), HUED_CROSS_PROCESSOR and
# HUED_CROSS_QEMU (the qemu-user program that runs the target's binaries).
#
# scripts/cross.sh lays out what this expects under HUED_CROSS_DIR (default:
# build-cross/ of this checkout): bin/<target>-{cc,c++,ar,ranlib}, the
# wrappers around Zig, and <target>/sysroot with json-c, Lua 5.1, uthash and
# GoogleTest built for the target, and qemu/ with qemu-user. Binaries are
# static (musl, libc++).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${HUED_CROSS_PROCESSOR})

if(DEFINED ENV{HUED_CROSS_DIR})
  set(_hued_cross "$ENV{HUED_CROSS_DIR}")
else()
  get_filename_component(_hued_cross "${CMAKE_CURRENT_LIST_DIR}/../../build-cross" ABSOLUTE)
endif()
set(_hued_bin "${_hued_cross}/bin/${HUED_CROSS_TARGET}")
if(NOT EXISTS "${_hued_bin}-c++")
  message(FATAL_ERROR "${_hued_bin}-c++ is missing: scripts/cross.sh sets up the toolchain")
endif()

set(CMAKE_C_COMPILER "${_hued_bin}-cc")
set(CMAKE_CXX_COMPILER "${_hued_bin}-c++")
set(CMAKE_AR "${_hued_bin}-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_hued_bin}-ranlib" CACHE FILEPATH "")

set(HUED_CROSS_SYSROOT "${_hued_cross}/${HUED_CROSS_TARGET}/sysroot")
set(CMAKE_FIND_ROOT_PATH "${HUED_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Or pkg-config hands over the host's Lua and json-c.
set(ENV{PKG_CONFIG_LIBDIR} "${HUED_CROSS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# CTest runs the target's programs under qemu-user; the tests' support puts
# the same words in front of every program it starts.
set(CMAKE_CROSSCOMPILING_EMULATOR "${_hued_cross}/qemu/usr/bin/${HUED_CROSS_QEMU}")
