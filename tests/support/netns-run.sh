#!/bin/sh
# Runs a test command in a fresh network namespace whose loopback is up, so that every test
# gets the fixed ports to itself, and in a private mount namespace where one can be made, so
# that a test may mount a small file system of its own (a full or read-only disk) that nothing
# outside the test sees. Falls back to the shared namespaces when they are refused.
if [ "$(id -u)" = 0 ]; then
  if unshare -n -m true 2>/dev/null; then
    # Tests that mount look for this mark, and skip without it.
    SORVANEL_TEST_PRIVATE_MOUNTS=1 exec unshare -n -m --propagation private \
      sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
  fi
  if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
  fi
fi
# A user who is not root gets the network namespace inside a user namespace of its own (Debian 12
# allows those), without the mount mark. Bringing loopback up needs root of that namespace; the
# test itself then runs in a nested namespace that maps the user back to their own ids, so it
# sees the user it runs as and takes no path that is meant for root.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'uid=$1 gid=$2; shift 2; ip link set lo up && exec unshare --map-user="$uid" --map-group="$gid" "$@"' \
    netns-run "$(id -u)" "$(id -g)" "$@"
fi
exec "$@"
