#!/usr/bin/env bash
# Installs what the build, the program and the tests need on Debian 12, and only what is
# missing, so a second run is quick. Package lists live in scripts/packages/*.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

wanted=$(cat scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  # Wait for another install that holds the package lock instead of failing.
  lock=(-o DPkg::Lock::Timeout=900)
  "${sudo_cmd[@]}" apt-get "${lock[@]}" update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# Steps of the modules that need more than packages (each script is idempotent).
for step in scripts/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
