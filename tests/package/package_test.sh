#!/bin/sh
# The Debian package of a build directory: what it holds, the installed server's --version, the
# systemd user unit, dpkg installing it into a throwaway root and removing it again, and lintian.
#   package_test.sh BUILD_DIR      exit 0 passed, 1 failed, 77 skipped (a tool is missing; without
#                                  lintian every other check has run and passed)
set -eu
build="$1"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps systemd-analyze; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/*.deb)"
echo "built $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = zu-server ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libevent || fail "Depends lacks libevent: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -c "$deb" >"$work/contents"
for f in usr/bin/zu_server usr/bin/zuctl usr/share/zu_server/server.conf \
    usr/lib/systemd/user/zu_server.service usr/share/man/man1/zu_server.1.gz \
    usr/share/man/man1/zuctl.1.gz usr/share/doc/zu-server/README.md \
    usr/share/doc/zu-server/changelog.gz usr/share/doc/zu-server/copyright; do
    grep -q " \./$f\$" "$work/contents" || fail "$f is not in the package"
done

# Installed with dpkg into a root of its own: the host's database and files are not touched.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --log=/dev/null --force-depends --force-not-root --force-script-chrootless \
    -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
version="$("$root/usr/bin/zu_server" --version)" || fail "zu_server --version"
# The changelog's newest entry is the version being packaged.
entry="$(zcat "$root/usr/share/doc/zu-server/changelog.gz" | head -n 1)"
[ "$entry" = "zu-server ($(dpkg-deb -f "$deb" Version)) unstable; urgency=medium" ] ||
    fail "the changelog's newest entry is '$entry'"
[ "$version" = "zu_server $(dpkg-deb -f "$deb" Version)" ] || fail "version says '$version'"
"$root/usr/bin/zuctl" --help >/dev/null || fail "zuctl --help"

unit="$root/usr/lib/systemd/user/zu_server.service"
grep -qx "ExecStart=/usr/bin/zu_server" "$unit" || fail "ExecStart of the unit"
grep -qx "PartOf=graphical-session.target" "$unit" || fail "PartOf of the unit"
grep -qx "WantedBy=graphical-session.target" "$unit" || fail "WantedBy of the unit"
# The verifier checks the executable on this machine: it is pointed at the installed copy.
mkdir -p "$work/verify" "$work/runtime"
chmod 700 "$work/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/verify/zu_server.service"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user --man=no verify \
    "$work/verify/zu_server.service" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze warned"; }

dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless -r zu-server \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
for f in usr/bin/zu_server usr/bin/zuctl usr/lib/systemd/user/zu_server.service \
    usr/share/zu_server/server.conf; do
    [ ! -e "$root/$f" ] || fail "$f is still there after removal"
done

# Debian's own checks: no error and no warning (informational tags are allowed).
command -v lintian >/dev/null 2>&1 || { echo "skipped: lintian is missing (every other check passed)"; exit 77; }
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian"; }
grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian reported the lines above"
echo "passed"
