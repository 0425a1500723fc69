#!/usr/bin/env bash
# Prints the name of the interface that carries the IPv4 default route, or nothing when there is
# no default route yet. Always exits 0.
set -u

route=$(ip -4 route show default 2>/dev/null | head -n 1)
# shellcheck disable=SC2086 # split the route line into its words
set -- $route
while [ $# -gt 1 ]; do
  if [ "$1" = "dev" ]; then
    printf '%s\n' "$2"
    exit 0
  fi
  shift
done
exit 0
