#!/usr/bin/env bash
# enable-swap.sh SIZE: switches on a swap file of SIZE MiB and keeps it across reboots.
# Idempotent: a swap file of that size that is already on is left alone; one of another size is
# replaced. Exits 0 on success.
set -euo pipefail

swapfile=${TRELLICK_SWAPFILE:-/swapfile}
fstab=${TRELLICK_FSTAB:-/etc/fstab}

size=${1:-}
if ! [[ $size =~ ^[1-9][0-9]{0,6}$ ]]; then
  echo "enable-swap.sh: size must be a positive number of MiB, got '$size'" >&2
  exit 2
fi
bytes=$((size * 1024 * 1024))

active() { swapon --show=NAME --noheadings 2>/dev/null | grep -qxF "$swapfile"; }

if active && [ "$(stat -c %s "$swapfile")" -eq "$bytes" ]; then
  echo "swap file $swapfile of $size MiB is already on"
else
  if active; then swapoff "$swapfile"; fi
  rm -f "$swapfile"
  # fallocate is instant where the file system supports it; dd works everywhere.
  if ! fallocate -l "$bytes" "$swapfile" 2>/dev/null; then
    dd if=/dev/zero of="$swapfile" bs=1M count="$size" status=none
  fi
  chmod 600 "$swapfile"
  mkswap "$swapfile" >/dev/null
  swapon "$swapfile"
  echo "swap file $swapfile of $size MiB is on"
fi

if ! grep -qE "^[[:space:]]*$swapfile[[:space:]]+none[[:space:]]+swap" "$fstab" 2>/dev/null; then
  printf '%s none swap sw 0 0\n' "$swapfile" >>"$fstab"
fi
