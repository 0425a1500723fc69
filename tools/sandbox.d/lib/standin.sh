# Shared by the appliance's stand-ins (sourced, never run). A stand-in replaces a host tool that
# cannot work, or must not act, inside the sandbox. It records how it was called in the journal
# and answers from the state directory, which a test may change before or during a run.
#
# Inside the sandbox the box directory of the host (tools/sandbox's SANDBOX_DIR/box) is
# /run/trellick-sandbox.

SANDBOX_BOX=${SANDBOX_BOX:-/run/trellick-sandbox}
SANDBOX_STATE=$SANDBOX_BOX/state
SANDBOX_RUN=$SANDBOX_BOX/run
SANDBOX_JOURNAL=$SANDBOX_BOX/journal

# One argument written so that a shell reads it back unchanged: plain words as they are, anything
# else in single quotes, and words with control characters in $'...' form.
standin_quote() {
  local w=$1 LC_ALL=C
  if [[ -n $w && $w =~ ^[A-Za-z0-9_@%+=:,./-]+$ ]]; then
    printf '%s' "$w"
  elif [[ $w != *[$'\001'-$'\037'$'\177']* ]]; then
    printf "'%s'" "${w//\'/\'\\\'\'}"
  else
    printf '%q' "$w"
  fi
}

# The journal line of this call: the tool's name and its arguments exactly as received.
standin_line() {
  local out first=1 w
  for w in "$@"; do
    if ((first)); then first=0; else out+=' '; fi
    out+=$(standin_quote "$w")
  done
  printf '%s' "$out"
}

# Appends one line to the journal in a single write, so that lines of tools running at the same
# time never mix.
standin_journal() {
  local line
  line=$(standin_line "$@")
  printf '%s\n' "$line" >>"$SANDBOX_JOURNAL"
}

# Scripted answers: each line of state/answers is
#   GLOB <tab> EXIT [<tab> STDOUT-FILE [<tab> STDERR-FILE]]
# GLOB is matched against the whole journal line of a call (for example
# "systemctl restart kesto-updater" or "chronyc *"); files are relative to the state directory.
# The last matching line wins. A call that is answered this way changes no state.
standin_answer() {
  local line=$1 rules=$SANDBOX_STATE/answers glob status out err hit=''
  [[ -f $rules ]] || return 1
  while IFS=$'\t' read -r glob status out err || [[ -n $glob ]]; do
    [[ -z $glob || $glob == \#* ]] && continue
    # shellcheck disable=SC2053 # the rule is a glob on purpose
    if [[ $line == $glob ]]; then
      hit="$status"$'\t'"$out"$'\t'"$err"
    fi
  done <"$rules"
  [[ -n $hit ]] || return 1
  IFS=$'\t' read -r status out err <<<"$hit"
  [[ -n $out && -f $SANDBOX_STATE/$out ]] && cat "$SANDBOX_STATE/$out"
  [[ -n $err && -f $SANDBOX_STATE/$err ]] && cat "$SANDBOX_STATE/$err" >&2
  exit "${status:-0}"
}

# Journal the call, then follow a scripted answer if one matches. Every stand-in starts with
#   standin_begin "$@"
standin_begin() {
  local name=${0##*/} line
  line=$(standin_line "$name" "$@")
  printf '%s\n' "$line" >>"$SANDBOX_JOURNAL"
  standin_answer "$line" || true
}

state_path() { printf '%s/%s' "$SANDBOX_STATE" "$1"; }

# state_get NAME [DEFAULT]: the content of state/NAME, without its final line feed.
state_get() {
  local f=$SANDBOX_STATE/$1
  if [[ -f $f ]]; then
    local v
    v=$(<"$f")
    printf '%s' "$v"
  else
    printf '%s' "${2-}"
  fi
}

state_set() {
  local f=$SANDBOX_STATE/$1
  mkdir -p "${f%/*}"
  printf '%s\n' "$2" >"$f"
}
