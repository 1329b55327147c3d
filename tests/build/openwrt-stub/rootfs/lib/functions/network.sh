# Stand-in of OpenWrt's /lib/functions/network.sh. netifd's view of an
# interface's IPv4 address is the file /stub/netifd/IFACE (absent or empty:
# none). Like the real one, a value once read is cached in the exported
# __NETWORK_CACHE and handed down to child processes until
# network_flush_cache.
network_get_ipaddr() {
	local __addr
	case " $__NETWORK_CACHE " in
		*" $2="*) __addr=${__NETWORK_CACHE#*$2=}; __addr=${__addr%% *} ;;
		*) __addr=$(cat "/stub/netifd/$2" 2>/dev/null)
		   [ -n "$__addr" ] && export __NETWORK_CACHE="${__NETWORK_CACHE:+$__NETWORK_CACHE }$2=$__addr" ;;
	esac
	[ -n "$__addr" ] || { unset "$1"; return 1; }
	export -- "$1=$__addr"
}
network_flush_cache() { unset __NETWORK_CACHE; }
