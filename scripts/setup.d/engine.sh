#!/usr/bin/env bash
# Installs the agent engine: the npm package opencode-ai at the version pinned in
# scripts/engine-version.txt, into /opt/sorvanel-engine/<version> (shared by every checkout on
# the machine). The build links its executable as binaries/opencode beside build/sorvanel.
# Does nothing when that version is already there.
set -euo pipefail
cd "$(dirname "$0")/../.."

version=$(tr -d ' \n' < scripts/engine-version.txt)
prefix=/opt/sorvanel-engine/$version
engine=$prefix/node_modules/opencode-ai/bin/opencode.exe
if [ -x "$engine" ] && [ "$("$engine" --version 2>/dev/null)" = "$version" ]; then
  exit 0
fi

# Only root may write under /opt: a user runs the rest of this step through sudo.
if [ "$(id -u)" != 0 ]; then
  exec sudo bash "$PWD/scripts/setup.d/engine.sh"
fi

if ! command -v npm >/dev/null; then
  # Debian's own Node.js comes without npm; a Node.js that bundles npm has it already.
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends npm
fi
echo "setup: installing the agent engine opencode-ai $version"
# Installed beside and moved into place, so an interrupted run never leaves a half engine.
staging=$(mktemp -d /opt/sorvanel-engine.XXXXXX)
chmod 755 "$staging"
trap 'rm -rf "$staging"' EXIT
(cd "$staging" && npm install --no-audit --no-fund --loglevel=error --prefix "$staging" "opencode-ai@$version")
"$staging/node_modules/opencode-ai/bin/opencode.exe" --version >/dev/null
mkdir -p /opt/sorvanel-engine
rm -rf "$prefix"
mv "$staging" "$prefix"
trap - EXIT
