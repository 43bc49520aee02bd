#!/bin/sh
# Runs a test command in a fresh network namespace whose loopback is up, so that every test
# gets the fixed ports to itself. Falls back to the shared network when namespaces are refused.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
fi
exec "$@"
