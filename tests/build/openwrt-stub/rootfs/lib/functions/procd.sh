# Stand-in of OpenWrt's /lib/functions/procd.sh: what an init script hands to
# procd, one line each in /stub/procd.log.
procd_open_instance() { echo "open_instance $*" >>/stub/procd.log; }
procd_set_param() { echo "set_param $*" >>/stub/procd.log; }
procd_close_instance() { echo "close_instance" >>/stub/procd.log; }
