# See rules.mk. Targets, for make.sh:
#   info-PKG      the package's variables, one NAME=value a line
#   install-PKG   Package/PKG/install into DEST (from PKG_INSTALL_DIR)
#   prepare       Build/Prepare into PKG_BUILD_DIR, which starts empty
#   installdev    Build/InstallDev into DEST
# Nothing defaults to a path: unset, a section would write to the host's /.
stub_need = @$(foreach v,$(1),test -n "$($(v))" || { echo "make.sh: set $(v)" >&2; exit 1; };) :
stub_vars := PKG_NAME PKG_VERSION PKG_LICENSE PKG_LICENSE_FILES PKG_MAINTAINER PKG_SOURCE \
	PKG_SOURCE_URL PKG_HASH PKG_BUILD_DEPENDS PKG_FILE_DEPENDS CMAKE_OPTIONS
stub_pkg_vars := DEPENDS BUILDONLY PKGARCH

define BuildPackage
$(foreach v,$(stub_pkg_vars),$(v):=
)
$(Package/$(1))
$(foreach v,$(stub_pkg_vars),stub_$(v)_$(1):=$$($(v))
)
info-$(1):
	@: $$(foreach v,$$(stub_vars),$$(info $$(v)=$$(strip $$($$(v)))))
	@: $$(foreach v,$$(stub_pkg_vars),$$(info $$(v)=$$(strip $$(stub_$$(v)_$(1)))))
install-$(1):
	$$(call stub_need,DEST)
	$$(call Package/$(1)/install,$$(DEST))
endef

prepare:
	$(call stub_need,PKG_BUILD_DIR)
	rm -rf $(PKG_BUILD_DIR) && mkdir -p $(PKG_BUILD_DIR)
	$(Build/Prepare)
installdev:
	$(call stub_need,DEST PKG_BUILD_DIR)
	$(call Build/InstallDev,$(DEST),$(DEST)/host)
