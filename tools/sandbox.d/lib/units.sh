# The appliance's systemd units as the systemctl stand-in sees them (sourced after standin.sh).
#
# A unit exists when state/units/NAME exists. NAME is the unit name, with ".service" left off for
# services ("chrony", "multi-user.target"). The file holds two words:
#   ACTIVE  active | inactive | failed
#   FILE    enabled | disabled | masked | static
# A fake service is a unit with a command in state/units/NAME.exec: it is started (as a process of
# its own, in its own session) whenever the unit becomes active, and stopped when it stops. A unit
# whose command has died reports "failed".

UNITS_DIR=$SANDBOX_STATE/units

unit_name() {
  local u=$1
  u=${u%.service}
  printf '%s' "$u"
}

unit_full() {
  local u=$1
  if [[ $u == *.* ]]; then printf '%s' "$u"; else printf '%s.service' "$u"; fi
}

unit_exists() { [[ -f $UNITS_DIR/$1 ]]; }

unit_read() {
  # Sets UNIT_ACTIVE and UNIT_FILE for unit $1.
  local words
  words=$(<"$UNITS_DIR/$1")
  read -r UNIT_ACTIVE UNIT_FILE _ <<<"$words"
  UNIT_ACTIVE=${UNIT_ACTIVE:-inactive}
  UNIT_FILE=${UNIT_FILE:-disabled}
  if [[ $UNIT_ACTIVE == active && -f $UNITS_DIR/$1.exec ]] && ! unit_process_alive "$1"; then
    UNIT_ACTIVE=failed
  fi
}

unit_write() { printf '%s %s\n' "$2" "$3" >"$UNITS_DIR/$1"; }

unit_pidfile() { printf '%s/units/%s.pid' "$SANDBOX_RUN" "$1"; }

unit_process_alive() {
  local pidfile pid
  pidfile=$(unit_pidfile "$1")
  [[ -f $pidfile ]] || return 1
  pid=$(<"$pidfile")
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

unit_main_pid() {
  local pidfile
  pidfile=$(unit_pidfile "$1")
  if unit_process_alive "$1"; then cat "$pidfile"; else printf '0'; fi
}

unit_spawn() {
  local u=$1 cmd
  [[ -f $UNITS_DIR/$u.exec ]] || return 0
  unit_kill "$u"
  cmd=$(<"$UNITS_DIR/$u.exec")
  mkdir -p "$SANDBOX_RUN/units"
  setsid bash -c "$cmd" </dev/null >>"$SANDBOX_RUN/units/$u.log" 2>&1 &
  printf '%s\n' "$!" >"$(unit_pidfile "$u")"
}

unit_kill() {
  local pidfile pid i
  pidfile=$(unit_pidfile "$1")
  [[ -f $pidfile ]] || return 0
  pid=$(<"$pidfile")
  rm -f "$pidfile"
  [[ -n $pid ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

# The Description= line of the unit file, when the appliance has one.
unit_description() {
  local full f line
  full=$(unit_full "$1")
  for f in /etc/systemd/system/"$full" /lib/systemd/system/"$full"; do
    if [[ -f $f ]]; then
      line=$(grep -m1 '^Description=' "$f" || true)
      if [[ -n $line ]]; then
        printf '%s' "${line#Description=}"
        return
      fi
    fi
  done
  printf '%s' "$full"
}

unit_file_path() {
  local full f
  full=$(unit_full "$1")
  for f in /etc/systemd/system/"$full" /lib/systemd/system/"$full"; do
    [[ -f $f ]] && { printf '%s' "$f"; return; }
  done
  printf '/lib/systemd/system/%s' "$full"
}

# Starts the fake services of every active unit: what the service manager does at boot.
units_boot() {
  local f u
  [[ -d $UNITS_DIR ]] || return 0
  for f in "$UNITS_DIR"/*; do
    [[ -f $f && $f != *.exec ]] || continue
    u=${f##*/}
    read -r UNIT_ACTIVE _ <"$f" || true
    [[ $UNIT_ACTIVE == active ]] && unit_spawn "$u"
  done
  return 0
}
