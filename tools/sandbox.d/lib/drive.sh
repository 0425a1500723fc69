# Data drives for a sandbox: real block devices of the host, lent to one appliance and given back
# when it stops. Sourced by tools/sandbox (on the host, never inside the appliance).
#
# A drive comes from what the kernel allows, tried in this order:
#   new-zram   a zram device added for the sandbox (hot_add), removed at stop (hot_remove);
#   free-zram  an existing zram device that nothing uses (never sized, no swap, no mount, no
#              holder), borrowed and reset at stop (kernels that refuse hot_add still offer zram0);
#   loop       a loop device over a sparse file with one partition (losetup -P, partx where the
#              kernel reads no partition tables), used through its partition node, detached at
#              stop. lsblk lists a loop device as "loop" but its partition as "part", which the
#              agent's inventory counts, as it counts a zram device (a "disk").
# TRELLICK_SANDBOX_DRIVE (or "drive add --via") picks one way.
#
# A zram device is claimed under /run/lock/trellick-drive-zramN.lock, taken before the device is
# looked at and held by a process of the appliance for as long as it runs, so that the kernel
# releases it when the appliance ends, however it ends. Two sandboxes, of one test run or of
# several engineers, never take the same device. What a sandbox took is recorded in
# $SB/drives before the device is touched; destroy gives it back, also after a crash (tools/sandbox
# stop, and the e2e tests' clean-up of abandoned sandboxes, which runs stop).

DRIVE_WAYS=(new-zram free-zram loop)
DRIVE_LOCK_DIR=/run/lock

drive_lock_path() { printf '%s/trellick-drive-%s.lock\n' "$DRIVE_LOCK_DIR" "$1"; }

# drive_record KIND NAME|FILE: one line of $SB/drives.
drive_record() { printf '%s %s\n' "$1" "$2" >>"$SB/drives"; }

# Hands the lock in drive_fd to a process of the appliance, which holds it until the appliance
# ends.
drive_hold() {
  local prefix
  appliance_prefix /
  "${prefix[@]}" setsid sleep infinity </dev/null >/dev/null 2>&1 &
  disown
  exec {drive_fd}>&-
}

# drive_lock NAME: opens and takes NAME's lock without waiting; its descriptor in drive_fd.
drive_lock() {
  mkdir -p "$DRIVE_LOCK_DIR"
  exec {drive_fd}>"$(drive_lock_path "$1")"
  flock -n "$drive_fd" && return 0
  exec {drive_fd}>&-
  return 1
}

# A zram device that nothing uses: never sized, no swap on it, not mounted, no holder.
zram_unused() {
  local name=$1
  [[ $(cat "/sys/block/$name/initstate" 2>/dev/null) == 0 ]] || return 1
  ! grep -q "^/dev/${name}[[:space:]]" /proc/swaps || return 1
  ! findmnt -rn -S "/dev/$name" >/dev/null || return 1
  [[ -z $(ls -A "/sys/block/$name/holders" 2>/dev/null) ]]
}

# zram_take NAME KIND: records the claimed device, holds its lock and sizes it.
zram_take() {
  local name=$1 kind=$2 err
  drive_record "$kind" "$name"
  drive_hold
  if ! err=$( (printf '%s\n' "$DRIVE_SIZE" >"/sys/block/$name/disksize") 2>&1); then
    why="cannot size $name (${err##*: })"
    return 1
  fi
  DRIVE_NAME=$name DRIVE_KIND=$kind
}

drive_new_zram() {
  local index err
  [[ -d /sys/class/zram-control ]] || { why="this kernel offers no zram (no /sys/class/zram-control)"; return 1; }
  if ! index=$(cat /sys/class/zram-control/hot_add 2>&1); then
    why="hot_add refused (${index##*: })"
    return 1
  fi
  # A borrower may have claimed it between hot_add and the lock: it is then theirs.
  drive_lock "zram$index" || { why="zram$index, just added, was claimed by a sandbox first"; return 1; }
  zram_take "zram$index" new-zram
}

drive_free_zram() {
  local d name seen=()
  for d in /sys/block/zram*; do
    [[ -e $d ]] || continue
    name=${d##*/}
    if ! drive_lock "$name"; then
      seen+=("$name: claimed by a sandbox")
      continue
    fi
    if ! zram_unused "$name"; then
      exec {drive_fd}>&-
      seen+=("$name: in use")
      continue
    fi
    zram_take "$name" free-zram
    return
  done
  if ((${#seen[@]})); then
    local IFS=,
    why="none unused (${seen[*]})"
  else
    why="no zram device"
  fi
  return 1
}

# le32 N: N as four little-endian bytes, in printf escapes.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

drive_loop() {
  local image bytes sectors dev name err i
  bytes=$(numfmt --from=iec "$DRIVE_SIZE") || { why="bad size $DRIVE_SIZE"; return 1; }
  sectors=$((bytes / 512))
  ((sectors > 4096)) || { why="$DRIVE_SIZE is too small for a partition"; return 1; }
  image=$SB/drive-$(find "$SB" -maxdepth 1 -name 'drive-*.img' | wc -l).img
  # One DOS partition from sector 2048 to the end, of type 0x83 (Linux).
  if ! err=$(truncate -s "$bytes" "$image" 2>&1 &&
    printf '%b' "\\x00\\x00\\x00\\x00\\x83\\x00\\x00\\x00$(le32 2048)$(le32 $((sectors - 2048)))" |
    dd of="$image" bs=1 seek=446 conv=notrunc status=none 2>&1 &&
    printf '\x55\xaa' | dd of="$image" bs=1 seek=510 conv=notrunc status=none 2>&1); then
    why="cannot write $image ($err)"
    return 1
  fi
  # Recorded first: stop detaches whatever loop device has the file behind it.
  drive_record loop "$image"
  if ! dev=$(losetup --find --show --partscan "$image" 2>&1); then
    why="losetup failed (${dev##*: })"
    return 1
  fi
  name=${dev#/dev/}p1
  # A kernel built without DOS partition tables reads none: add the partition explicitly.
  [[ -e /sys/class/block/$name ]] || err=$(partx --add --nr 1 "$dev" 2>&1) || true
  for ((i = 0; i < 100; i++)); do
    [[ -e /sys/class/block/$name/dev && -b /dev/$name ]] && break
    sleep 0.05
  done
  [[ -e /sys/class/block/$name/dev ]] || { why="no partition $name on $dev${err:+ ($err)}"; return 1; }
  DRIVE_NAME=$name DRIVE_KIND=loop
}

# drive add [--size SIZE] [--via WAY]: a drive for the running sandbox, its node in the
# appliance's /dev. Prints DRIVE (the kernel name the product information lists), DRIVE_DEV,
# DRIVE_NUMBER (MAJOR:MINOR) and DRIVE_KIND. Fails with what each way gave.
drive_add() {
  local via=${TRELLICK_SANDBOX_DRIVE:-} ways=() way why tried=() number
  DRIVE_SIZE=64M
  while (($#)); do
    case $1 in
      --size) DRIVE_SIZE=${2:?--size needs a size}; shift ;;
      --via) via=${2:?--via needs a way}; shift ;;
      *) die "drive add: --size SIZE, --via ${DRIVE_WAYS[*]// /|}" ;;
    esac
    shift
  done
  [[ $DRIVE_SIZE =~ ^[1-9][0-9]*[KMG]?$ ]] || die "drive add: size '$DRIVE_SIZE': a number with K, M or G"
  if [[ -n $via ]]; then
    [[ " ${DRIVE_WAYS[*]} " == *" $via "* ]] || die "drive: unknown way '$via' (${DRIVE_WAYS[*]})"
    ways=("$via")
  else
    ways=("${DRIVE_WAYS[@]}")
  fi
  for way in "${ways[@]}"; do
    why=''
    if "drive_${way//-/_}"; then
      number=$(cat "/sys/class/block/$DRIVE_NAME/dev")
      mknod -m 0600 "/proc/$INIT_PID/root/dev/$DRIVE_NAME" b "${number%%:*}" "${number##*:}" ||
        die "cannot make /dev/$DRIVE_NAME in the appliance"
      note "drive $DRIVE_NAME ($DRIVE_KIND, $DRIVE_SIZE) is the appliance's /dev/$DRIVE_NAME until the sandbox stops"
      printf 'DRIVE=%s\nDRIVE_DEV=/dev/%s\nDRIVE_NUMBER=%s\nDRIVE_KIND=%s\n' \
        "$DRIVE_NAME" "$DRIVE_NAME" "$number" "$DRIVE_KIND"
      return 0
    fi
    tried+=("$way: $why")
  done
  local text=''
  for way in "${tried[@]}"; do text+=${text:+; }$way; done
  die "no data drive here: $text"
}

# Gives back every drive the sandbox took, after its processes have ended (which released the
# zram locks they held). A device another sandbox holds by now is not ours any more: left alone.
drive_release() {
  local kind what fd dev
  [[ -f $SB/drives ]] || return 0
  while read -r kind what; do
    case $kind in
      new-zram | free-zram)
        mkdir -p "$DRIVE_LOCK_DIR"
        exec {fd}>"$(drive_lock_path "$what")"
        if flock -w 5 "$fd"; then
          if [[ $kind == new-zram ]] &&
            { printf '%s\n' "${what#zram}" >/sys/class/zram-control/hot_remove; } 2>/dev/null; then
            :
          elif ! { printf '1\n' >"/sys/block/$what/reset"; } 2>/dev/null; then
            note "tools/sandbox: cannot reset /dev/$what (in use?)"
          fi
        else
          note "tools/sandbox: /dev/$what is claimed by another sandbox now: left alone"
        fi
        exec {fd}>&-
        ;;
      loop)
        for dev in $(losetup --noheadings --output NAME --associated "$what" 2>/dev/null); do
          losetup --detach "$dev" || note "tools/sandbox: cannot detach $dev"
        done
        rm -f "$what"
        ;;
    esac
  done <"$SB/drives"
  rm -f "$SB/drives"
}

cmd_drive() {
  need_root
  case ${1-} in
    add) shift; require_running; drive_add "$@" ;;
    list) load_info; [[ ! -f $SB/drives ]] || cat "$SB/drives" ;;
    *) die "drive: add [--size SIZE] [--via ${DRIVE_WAYS[*]// /|}], or list" ;;
  esac
}
