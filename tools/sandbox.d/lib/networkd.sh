# What systemd-networkd would do on the appliance, which has no networkd of its own (sourced after
# standin.sh): bring an interface's live addressing and routes in line with the files that
# "netplan generate" wrote to /run/systemd/network.
#
# A DHCP interface gets the lease in state/dhcp-lease: "ADDRESS/PREFIX GATEWAY" (no lease, no
# address), as if the LAN's DHCP server had answered.

networkd_file() {
  local f
  for f in /run/systemd/network/*.network; do
    [[ -f $f ]] && grep -qx "Name=$1" "$f" && { printf '%s' "$f"; return 0; }
  done
  return 1
}

# networkd_apply IF: returns 1 when no generated file names IF.
networkd_apply() {
  local ifname=$1 file line key value section='' dhcp=no
  local -a addresses=() routes=()
  local dest='' gw=''
  file=$(networkd_file "$ifname") || return 1
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line%%#*}
    [[ -z ${line//[[:space:]]/} ]] && continue
    if [[ $line == \[*\] ]]; then
      [[ $section == Route && -n $gw ]] && routes+=("${dest:-0.0.0.0/0} $gw")
      section=${line#[}; section=${section%]}; dest=''; gw=''
      continue
    fi
    key=${line%%=*}; value=${line#*=}
    case $section/$key in
      Network/Address) addresses+=("$value") ;;
      Network/Gateway) routes+=("0.0.0.0/0 $value") ;;
      Network/DHCP) dhcp=$value ;;
      Route/Destination) dest=$value ;;
      Route/Gateway) gw=$value ;;
    esac
  done <"$file"
  [[ $section == Route && -n $gw ]] && routes+=("${dest:-0.0.0.0/0} $gw")

  if [[ $dhcp == ipv4 || $dhcp == yes ]]; then
    local lease
    lease=$(state_get dhcp-lease)
    if [[ -n $lease ]]; then
      read -r value gw <<<"$lease"
      addresses+=("$value")
      [[ -n $gw ]] && routes+=("0.0.0.0/0 $gw")
    fi
  fi

  ip -4 addr flush dev "$ifname"
  for value in "${addresses[@]}"; do
    [[ $value == *:* ]] || ip addr add "$value" dev "$ifname"
  done
  ip link set "$ifname" up
  for value in "${routes[@]}"; do
    read -r dest gw <<<"$value"
    [[ $dest == 0.0.0.0/0 ]] && dest=default
    ip route replace "$dest" via "$gw" dev "$ifname" proto static 2>/dev/null || true
  done
  return 0
}
