#!/usr/bin/env bash
# make.sh PKGDIR [VAR=value...] TARGET: runs a target of package.mk on the
# package Makefile in PKGDIR, against these stand-ins of OpenWrt's files.
pkgdir=$1; shift
exec make -s --no-print-directory -C "$pkgdir" TOPDIR="$(cd "$(dirname "$0")" && pwd)" "$@"
