# See rules.mk. CMAKE_OPTIONS is the package's own.
PKG_INSTALL := 1
