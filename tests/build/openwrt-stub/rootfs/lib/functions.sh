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

# config_load, config_get and config_get_bool as init scripts use them, for
# packages of "config TYPE 'NAME'" sections with "option NAME 'VALUE'" lines
# (one word, quoted or not): enough for the shipped configuration's forms.
config_load() {
	eval "$(awk '
		{ sub(/^[ \t]+/, "") }
		/^#/ || NF == 0 { next }
		{ v = $3; gsub(/^["\047]|["\047]$/, "", v); n = $2; gsub(/^["\047]|["\047]$/, "", n) }
		$1 == "config" { sec = v }
		$1 == "option" && sec != "" { printf "CONFIG_%s_%s=\047%s\047\n", sec, n, v }
	' "/etc/config/$1" 2>/dev/null)"
}
config_get() { eval "$1=\${CONFIG_$2_$3:-\$4}"; }
config_get_bool() {
	local _v
	config_get _v "$2" "$3" "$4"
	case "$_v" in
		1|on|true|yes|enabled) _v=1 ;;
		0|off|false|no|disabled) _v=0 ;;
		*) _v=$4 ;;
	esac
	eval "$1=\$_v"
}
