# Stand-in of OpenWrt's /lib/functions.sh: uci_apply_defaults as the boot
# script and a package's postinst run it (each script sourced in a subshell
# from /etc/uci-defaults, and removed when it exits 0).
uci_apply_defaults() {
	cd /etc/uci-defaults || return 0
	files="$(ls)"
	[ -z "$files" ] && return 0
	for file in $files; do
		( . "./$(basename $file)" ) && rm -f "$file"
	done
}
