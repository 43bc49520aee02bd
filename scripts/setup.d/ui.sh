#!/usr/bin/env bash
# The browser tests of the interface drive Debian's Chromium with playwright-core from the npm
# registry, installed at the version that tests/shell/package-lock.json pins into
# tests/shell/node_modules. Does nothing when that version is already there. The pin must run
# on Debian 12's own Node.js 18 (playwright-core 1.62 and later need Node.js 20).
set -euo pipefail
cd "$(dirname "$0")/../.."

shell_tests=tests/shell
wanted=$(node -p "require('./$shell_tests/package-lock.json').packages['node_modules/playwright-core'].version")
installed=$(node -p "try { require('./$shell_tests/node_modules/playwright-core/package.json').version } catch { '' }")
[ "$wanted" = "$installed" ] && exit 0

if ! command -v npm >/dev/null; then
  # Debian's own Node.js comes without npm; a Node.js that bundles npm has it already.
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends npm
fi
echo "setup: installing playwright-core $wanted for the interface tests"
(cd "$shell_tests" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
