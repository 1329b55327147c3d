# Just enough of an OpenWrt tree's rules.mk, package.mk and cmake.mk to
# evaluate the project's package Makefiles and run their sections outside
# OpenWrt (make.sh). The install commands are OpenWrt's.
INCLUDE_DIR := $(TOPDIR)
INSTALL_DIR := install -d -m0755
INSTALL_BIN := install -m0755
INSTALL_DATA := install -m0644
INSTALL_CONF := install -m0600
CP := cp -fpR
