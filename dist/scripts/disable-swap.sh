#!/usr/bin/env bash
# disable-swap.sh: switches off the swap file and removes it and its fstab entry.
# Idempotent: nothing to do is success. Exits 0 on success.
set -euo pipefail

swapfile=${TRELLICK_SWAPFILE:-/swapfile}
fstab=${TRELLICK_FSTAB:-/etc/fstab}

if swapon --show=NAME --noheadings 2>/dev/null | grep -qxF "$swapfile"; then
  swapoff "$swapfile"
fi
rm -f "$swapfile"

if [ -f "$fstab" ] && grep -qE "^[[:space:]]*$swapfile[[:space:]]+none[[:space:]]+swap" "$fstab"; then
  tmp=$(mktemp "$fstab.XXXXXX")
  grep -vE "^[[:space:]]*$swapfile[[:space:]]+none[[:space:]]+swap" "$fstab" >"$tmp" || true
  chmod --reference="$fstab" "$tmp"
  mv "$tmp" "$fstab"
fi
echo "swap file $swapfile is off"
