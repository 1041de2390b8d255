#!/usr/bin/env bash
# Builds the Debian package from a built program: make-deb.sh <program> <version> <output.deb>.
# The files come from installer/debian; the package is assembled in a staging tree and
# packed with dpkg-deb (owner root, modes 0755/0644), its library dependencies found by
# dpkg-shlibdeps. SOURCE_DATE_EPOCH (default: the time of the source tree's last commit) is
# the date of every file in the package, so one commit gives the same package every time.
set -euo pipefail
umask 022

program=$1 version=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib.sh"
need dpkg-shlibdeps strip
SOURCE_DATE_EPOCH=$("$root/installer/source-date-epoch.sh")
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
doc=$stage/usr/share/doc/tavro-sign
mkdir -m 0755 "$stage"

install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/etc/xdg/autostart" "$doc" "$stage/usr/share/man/man1"
install -m 0755 "$program" "$stage/usr/bin/tavro-sign"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/tavro-sign"
install -m 0644 "$here/tavro-sign.desktop" "$stage/etc/xdg/autostart/tavro-sign.desktop"
install -m 0644 "$here/copyright" "$doc/copyright"
install -m 0644 "$root/README.md" "$doc/README.md"
gzip -9n <"$here/changelog" >"$doc/changelog.gz"
gzip -9n <"$here/tavro-sign.1" >"$stage/usr/share/man/man1/tavro-sign.1.gz"
chmod 0644 "$doc/changelog.gz" "$stage/usr/share/man/man1/tavro-sign.1.gz"

# The libraries the program is linked against (the release links OpenSSL and the C++
# runtime statically, so these are the C library and p11-kit), then what it reaches at run
# time: libsystemd, whose sd-bus shows the status icon on the session bus (loaded only when
# there is a bus, so dpkg-shlibdeps does not see it), p11-kit's proxy module for PKCS#11
# tokens, and a pinentry for the token PIN.
mkdir -p "$work/debian"
printf 'Source: tavro-sign\n\nPackage: tavro-sign\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "$stage/usr/bin/tavro-sign" | sed -n 's/^shlibs:Depends=//p')
depends="$shlibs, libsystemd0, p11-kit-modules, pinentry-gnome3 | pinentry-qt | pinentry-gtk2 | pinentry"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$here/control.in" >"$stage/DEBIAN/control"
echo /etc/xdg/autostart/tavro-sign.desktop >"$stage/DEBIAN/conffiles"
(cd "$stage" && find usr -type f -exec md5sum {} + | sort -k2) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"

dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >/dev/null
echo "$out"
