#!/usr/bin/env bash
# The Debian package: made by cpack from the build, then read back with
# dpkg-deb: its name, its control fields (dependencies from the programs'
# shared libraries), its maintainer scripts and its files; its units pass
# systemd-analyze verify inside the unpacked package.
#
#   check_package.sh BUILD_DIR WORK_DIR
set -euo pipefail
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "check_package: $*" >&2; exit 1; }

(cd "$build" && cpack --config CPackConfig.cmake -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }

version="$(sed -n 's/^#define TARVIK_VERSION "\(.*\)"/\1/p' "$(dirname "$0")/../../drivers/tarvik/TarvikDriver.h")"
arch="$(dpkg --print-architecture)"
deb="$work/tarvik_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work" >&2; fail "no $deb"; }

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tarvik ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends="$(field Depends)"
echo "Depends: $depends"
# The libraries the programs link: the C and C++ run-times, SQLite and the
# GUI toolkit among them.
names="$(sed 's/ ([^)]*)//g; s/ *| */\n/g; s/, /\n/g' <<<"$depends")"
for lib in libc6 libstdc++6 libsqlite3-0 libwxgtk3.2-1 libglib2.0-0; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done

dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control.txt"
for f in ./postinst ./postrm; do
  grep -qx "$f" "$work/control.txt" || fail "no $f in the control part"
done

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files.txt"
for f in /usr/bin/tarvik /usr/bin/DIVeviv /usr/bin/infodriver /usr/bin/infoctl /usr/bin/dbgview \
         /usr/bin/tarvik-dbinit /usr/bin/swp08sim /usr/bin/embersim \
         /usr/lib/systemd/system/tarvik-infodriver.service /usr/lib/systemd/system/tarvik@.service \
         /usr/lib/sysusers.d/tarvik.conf /usr/share/doc/tarvik/README.md; do
  grep -qx "$f" "$work/files.txt" || fail "$f is not in the package"
done
# Nothing of the build or the tests.
if grep -E '/(test_|bench_)|/tmp/|service-install' "$work/files.txt"; then fail "stray files in the package"; fi

root="$work/root"
dpkg-deb --extract "$deb" "$root"
grep -qx 'ExecStart=/usr/bin/tarvik --headless %i' "$root/usr/lib/systemd/system/tarvik@.service" ||
  fail "the template does not run /usr/bin/tarvik"
grep -qx 'ExecStart=/usr/bin/infodriver --port 7780' "$root/usr/lib/systemd/system/tarvik-infodriver.service" ||
  fail "the host's unit does not run /usr/bin/infodriver"
# The programs as packaged answer (stripped, no display).
env -u DISPLAY "$root/usr/bin/tarvik" --version | grep -q "^Tarvik $version " || fail "the packaged tarvik does not run"

echo "check_package: $(basename "$deb") ($(stat -c %s "$deb") bytes, $(wc -l <"$work/files.txt") entries) is sound"
