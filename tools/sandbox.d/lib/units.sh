# The appliance's systemd units as the systemctl stand-in sees them (sourced after standin.sh).
#
# A unit exists when state/units/NAME exists, or a unit file for it (installed by a package, say)
# in /etc/systemd/system or /lib/systemd/system. NAME is the unit name, with ".service" left off
# for services ("chrony", "multi-user.target"). The state file holds two words (a unit with a unit
# file but no state yet is "inactive disabled"):
#   ACTIVE  active | inactive | failed
#   FILE    enabled | disabled | masked | static
# A fake service is a unit with a command in state/units/NAME.exec: it is started (as a process of
# its own, in its own session) whenever the unit becomes active, and stopped when it stops. A
# service with a unit file and no .exec is run from its unit file by lib/service-manager, which
# plays systemd's part (ExecStart, WorkingDirectory, UMask, Type=notify, WatchdogSec=, Restart=);
# starting it waits, like systemctl, until the service is ready. A unit whose command has died
# reports "failed".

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

unit_exists() { [[ -f $UNITS_DIR/$1 ]] || [[ -n $(unit_file "$1") ]]; }

# The unit file of unit $1, or nothing.
unit_file() {
  local full f
  full=$(unit_full "$1")
  for f in /etc/systemd/system/"$full" /lib/systemd/system/"$full" /usr/lib/systemd/system/"$full"; do
    [[ -f $f ]] && { printf '%s' "$f"; return; }
  done
  return 0
}

# The unit file of unit $1 and its drop-ins (NAME.d/*.conf), in the order systemd reads them.
unit_file_and_dropins() {
  local full file d f
  full=$(unit_full "$1")
  file=$(unit_file "$1")
  [[ -n $file ]] || return 0
  printf '%s\n' "$file"
  for d in /lib/systemd/system /usr/lib/systemd/system /etc/systemd/system /run/systemd/system; do
    for f in "$d/$full.d"/*.conf; do
      [[ -f $f ]] && printf '%s\n' "$f"
    done
  done
  return 0
}

# True for a unit the sandbox plays itself (its state came with the sandbox), even when the
# appliance has a unit file for it (chrony's, which the agent edits).
unit_standin() { grep -qxF "$1" "$SANDBOX_STATE/standin-units" 2>/dev/null; }

# True for a service that lib/service-manager runs from its unit file.
unit_managed() {
  ! unit_standin "$1" && [[ ! -f $UNITS_DIR/$1.exec && $(unit_full "$1") == *.service &&
    -n $(unit_file "$1") ]]
}

unit_read() {
  # Sets UNIT_ACTIVE and UNIT_FILE for unit $1.
  local words=''
  [[ -f $UNITS_DIR/$1 ]] && words=$(<"$UNITS_DIR/$1")
  read -r UNIT_ACTIVE UNIT_FILE _ <<<"$words"
  UNIT_ACTIVE=${UNIT_ACTIVE:-inactive}
  UNIT_FILE=${UNIT_FILE:-disabled}
  if [[ $UNIT_ACTIVE == active ]] && { [[ -f $UNITS_DIR/$1.exec ]] || unit_managed "$1"; } &&
    ! unit_process_alive "$1"; then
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
  if unit_managed "$u"; then
    unit_spawn_managed "$u"
    return
  fi
  [[ -f $UNITS_DIR/$u.exec ]] || return 0
  unit_kill "$u"
  cmd=$(<"$UNITS_DIR/$u.exec")
  mkdir -p "$SANDBOX_RUN/units"
  setsid bash -c "$cmd" </dev/null >>"$SANDBOX_RUN/units/$u.log" 2>&1 &
  printf '%s\n' "$!" >"$(unit_pidfile "$u")"
}

# Starts a service from its unit file and waits, as systemctl does, until it is ready (its
# manager wrote NAME.service.ready) or has failed. Returns 1 on failure.
unit_spawn_managed() {
  local u=$1 full files=() pid i
  full=$(unit_full "$u")
  unit_kill "$u"
  mkdir -p "$SANDBOX_RUN/units"
  rm -f "$SANDBOX_RUN/units/$full.ready" "$SANDBOX_RUN/units/$full.failed"
  mapfile -t files < <(unit_file_and_dropins "$u")
  setsid /usr/local/lib/trellick-sandbox/lib/service-manager "$full" "${files[@]}" \
    </dev/null >>"$SANDBOX_RUN/units/$full.manager.log" 2>&1 &
  pid=$!
  printf '%s\n' "$pid" >"$(unit_pidfile "$u")"
  for ((i = 0; i < 1800; i++)); do
    [[ -f $SANDBOX_RUN/units/$full.ready ]] && return 0
    if [[ -f $SANDBOX_RUN/units/$full.failed ]] || ! kill -0 "$pid" 2>/dev/null; then
      printf 'Job for %s failed because the control process exited with error code.\n' "$full" >&2
      return 1
    fi
    sleep 0.1
  done
  printf 'Job for %s failed because a timeout was exceeded.\n' "$full" >&2
  return 1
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
  local f
  f=$(unit_file "$1")
  if [[ -n $f ]]; then printf '%s' "$f"; else printf '/lib/systemd/system/%s' "$(unit_full "$1")"; fi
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
