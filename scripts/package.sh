#!/usr/bin/env bash
# Builds the two things a user installs from a finished build:
#   sorvanel-<version>-linux-<machine>.tar.gz  the portable application folder "sorvanel/" (the
#       executable, resources/, the agent engine as binaries/opencode and the "opencode" link
#       the program looks for), which a user unpacks anywhere and which self-update installs;
#   sorvanel-app_<version>_<arch>.deb           the same folder under /opt/sorvanel, with a
#       desktop entry, the icons, the copyright file and changelog, the files' checksums (for
#       dpkg -V) and the Debian packages the program needs at run time.
# Usage: scripts/package.sh BUILD_DIR OUT_DIR VERSION
# Everything is laid out afresh in a staging folder, so nothing left in the build folder leaks
# into a package; the finished files are moved into OUT_DIR only when both are complete.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR VERSION" >&2
  exit 2
fi
build=$(realpath "$1")
out=$2
version=$3
source=$(realpath "$(dirname "$0")/..")

fail() { echo "package: $*" >&2; exit 1; }

[ -x "$build/sorvanel" ] || fail "no executable at $build/sorvanel: build first (make build)"
[ -x "$build/sorvanel-pdf-text" ] || fail "no PDF reader at $build/sorvanel-pdf-text: build first (make build)"
engine=$(realpath -e "$build/binaries/opencode" 2>/dev/null) ||
  fail "no agent engine at $build/binaries/opencode: run scripts/setup.d/engine.sh, then build again"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "version '$version' is not MAJOR.MINOR.PATCH"

machine=$(uname -m)
arch=$(dpkg --print-architecture)
archive_name=sorvanel-$version-linux-$machine.tar.gz
deb_name=sorvanel-app_${version}_$arch.deb
# The desktop entry, the icons and the window share the application's identifier.
app_id=nl.sorvanel.app

mkdir -p "$out"
out=$(realpath "$out")
staging=$(mktemp -d "$out/.package-XXXXXX")
trap 'rm -rf "$staging"' EXIT

# --- The application folder -------------------------------------------------------------------
app=$staging/sorvanel
mkdir -p "$app/binaries"
strip --strip-unneeded -o "$app/sorvanel" "$build/sorvanel"
# The PDF reader, which the program runs as a child for each document it reads.
strip --strip-unneeded -o "$app/sorvanel-pdf-text" "$build/sorvanel-pdf-text"
# The window shell (GTK and WebKit), which the program loads once it has started its engine.
strip --strip-unneeded -o "$app/libsorvanel-window.so" "$build/libsorvanel-window.so"
chmod 755 "$app/sorvanel" "$app/sorvanel-pdf-text"
chmod 644 "$app/libsorvanel-window.so"
# The macOS and Windows icons are for other platforms' bundles; this one uses the PNG icons.
tar -C "$source" --exclude=__pycache__ --exclude=resources/icons/icon.icns --exclude=resources/icons/icon.ico \
  -cf - resources | tar -C "$app" -xf -
# The engine carries its scripts appended to the executable: copied as it is, never stripped.
cp "$engine" "$app/binaries/opencode"
chmod 755 "$app/binaries/opencode"
ln -s binaries/opencode "$app/opencode"
chmod -R u=rwX,go=rX "$app"
# The notebook kernel is a script with its interpreter line, runnable on its own.
chmod 755 "$app/resources/notebook-kernel/kernel.py"

# The icons are drawn by scripts/make_icons.py and kept with the sources.
icons=$source/resources/icons
logo=$source/resources/splash/logo.png

# Fixed times and owners, so the archive holds only what the folder holds.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -C "$staging" -cf - sorvanel | gzip -6 -n > "$staging/$archive_name"

# --- The Debian package -----------------------------------------------------------------------
root=$staging/deb
doc=$root/usr/share/doc/sorvanel-app
mkdir -p "$root/opt" "$root/usr/bin" "$root/usr/share/applications" "$doc" "$root/usr/share/lintian/overrides" \
  "$root/DEBIAN"
cp -a "$app" "$root/opt/sorvanel"
ln -s /opt/sorvanel/sorvanel "$root/usr/bin/sorvanel"
for icon in "32x32:$icons/32x32.png" "128x128:$icons/128x128.png" "256x256:$icons/128x128@2x.png" \
            "512x512:$logo"; do
  size=${icon%%:*}
  mkdir -p "$root/usr/share/icons/hicolor/$size/apps"
  install -m 644 "${icon#*:}" "$root/usr/share/icons/hicolor/$size/apps/$app_id.png"
done
install -m 644 /dev/stdin "$root/usr/share/applications/$app_id.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Sorvanel
GenericName=Coding agent
Comment=Describe a web page in plain language and get it built
Exec=/opt/sorvanel/sorvanel
Icon=$app_id
Terminal=false
Categories=Development;
StartupNotify=true
StartupWMClass=$app_id
EOF

# The copyright file in the machine-readable format: the application's own files, and the agent
# engine under the licence it comes with.
engine_licence=$(dirname "$engine")/../LICENSE
[ -f "$engine_licence" ] || fail "no licence beside the agent engine at $engine_licence"
{
  cat <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Sorvanel
Upstream-Contact: Sorvanel <packages@sorvanel.nl>

Files: *
Copyright: Sorvanel
License: proprietary
 All rights reserved.

Files: opt/sorvanel/binaries/opencode
Copyright: $(sed -n 's/^Copyright ([cC]) *//p' "$engine_licence" | head -1)
Comment: The opencode agent engine, as its npm package ships it.
License: Expat
EOF
  # The licence's text as an indented paragraph: blank lines become " .".
  sed -e 's/[[:space:]]*$//' -e 's/^$/./' -e 's/^/ /' "$engine_licence"
} > "$doc/copyright"
chmod 644 "$doc/copyright"

# A version without a Debian revision makes a native package, whose changelog is changelog.gz.
changed=$(date -u -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")
gzip -9 -n > "$doc/changelog.gz" <<EOF
sorvanel-app ($version) unstable; urgency=medium

  * Sorvanel $version.

 -- Sorvanel <packages@sorvanel.nl>  $changed
EOF
chmod 644 "$doc/changelog.gz"

# Tags whose cause lies in the agent engine as it comes or in where the application lives.
install -m 644 /dev/stdin "$root/usr/share/lintian/overrides/sorvanel-app" <<EOF
# An add-on application from outside Debian, kept in one folder that it can update as a whole.
sorvanel-app: dir-or-file-in-opt [opt/sorvanel/*]
# The engine's executable carries its scripts appended to it: stripping would cut them off.
sorvanel-app: unstripped-binary-or-object [opt/sorvanel/binaries/opencode]
# The engine is built with its own image library linked in.
sorvanel-app: embedded-library libjpeg [opt/sorvanel/binaries/opencode]
# The engine opens addresses with sensible-browser only under WSL, elsewhere with xdg-open.
sorvanel-app: missing-depends-on-sensible-utils sensible-browser [opt/sorvanel/binaries/opencode]
EOF

# Libraries as dpkg-shlibdeps finds them for the executables and the window module; the programs the application runs
# (tar and gzip, which self-update uses, are essential and never named).
shlibs_work=$staging/shlibs
mkdir -p "$shlibs_work/debian"
printf 'Source: sorvanel\n\nPackage: sorvanel-app\nArchitecture: any\n' > "$shlibs_work/debian/control"
libraries=$(cd "$shlibs_work" &&
  dpkg-shlibdeps -O -e"$app/sorvanel" -e"$app/sorvanel-pdf-text" -e"$app/libsorvanel-window.so" -e"$app/binaries/opencode" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$libraries" ] || fail "dpkg-shlibdeps found no libraries for $app/sorvanel"
# ripgrep is the engine's file search: without it the engine downloads one, which fails offline.
programs="curl, git, ca-certificates, bubblewrap, procps, ripgrep, xdg-utils, python3, python3-numpy, python3-pandas, python3-matplotlib"
installed_size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)

# The checksums of every file the package installs (it has no configuration files), for dpkg -V.
(cd "$root" && find opt usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/md5sums"

cat > "$root/DEBIAN/control" <<EOF
Package: sorvanel-app
Version: $version
Architecture: $arch
Maintainer: Sorvanel <packages@sorvanel.nl>
Installed-Size: $installed_size
Depends: $libraries, $programs
Recommends: npm
Section: devel
Priority: optional
Description: Sorvanel, a coding agent for web pages
 Describe a piece of software, most often a single web page, in plain language
 and get it built, previewed, revised, versioned, exported and shared. Sorvanel
 runs the opencode agent engine beside it and serves its interface on
 http://127.0.0.1:4272/ inside its own window.
EOF
dpkg-deb --root-owner-group -Zgzip -z6 --build "$root" "$staging/$deb_name" >/dev/null

mv -f "$staging/$archive_name" "$out/$archive_name"
mv -f "$staging/$deb_name" "$out/$deb_name"
echo "package: $out/$archive_name"
echo "package: $out/$deb_name"
