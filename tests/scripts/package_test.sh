#!/usr/bin/env bash
# The Debian package: built by CPack from this build, it holds exactly the installed files, its
# maintainer scripts are there, nothing in it is set-user-ID, and lintian finds no errors.
# usage: package_test.sh BUILD_DIR
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build=$1
out=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-package-test.XXXXXX")
trap 'rm -rf "$out"' EXIT

echo "== cpack -G DEB"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
deb=$(ls "$out"/wattrun_*_amd64.deb 2>/dev/null)
[[ -f $deb ]] || { echo "FAIL: no wattrun_*_amd64.deb in $out" >&2; exit 1; }

echo "== the files"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
echo "$files"
expected=$(LC_ALL=C sort -k3 <<'LIST'
-rwxr-xr-x root/root ./usr/bin/wattrun
-rwxr-xr-x root/root ./usr/bin/wattrun-compare
-rwxr-xr-x root/root ./usr/bin/wattrun-plot
-rwxr-xr-x root/root ./usr/bin/wattrun-sum
-rw-r--r-- root/root ./usr/lib/modules-load.d/wattrun.conf
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-wattrun.rules
-rw-r--r-- root/root ./usr/share/bash-completion/completions/wattrun
-rw-r--r-- root/root ./usr/share/bash-completion/completions/wattrun-compare
-rw-r--r-- root/root ./usr/share/bash-completion/completions/wattrun-plot
-rw-r--r-- root/root ./usr/share/bash-completion/completions/wattrun-sum
-rw-r--r-- root/root ./usr/share/doc/wattrun/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/wattrun/copyright
-rw-r--r-- root/root ./usr/share/man/man1/wattrun-compare.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/wattrun-plot.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/wattrun-sum.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/wattrun.1.gz
LIST
)
[[ $files == "$expected" ]] || fail "package files differ:$(diff <(echo "$expected") <(echo "$files"))"

echo "== control fields and maintainer scripts"
control=$(dpkg-deb -f "$deb")
for field in 'Package: wattrun' 'Section: utils' 'Architecture: amd64'; do
    [[ $control == *"$field"* ]] || fail "control lacks '$field'"
done
[[ $(dpkg-deb -f "$deb" Depends) =~ libcap2-bin.*passwd.*libc6 ]] ||
    fail "Depends: $(dpkg-deb -f "$deb" Depends)"
mkdir "$out/control"
dpkg-deb -e "$deb" "$out/control"
for script in postinst postrm; do
    [[ -x $out/control/$script ]] || fail "no executable $script"
    sh -n "$out/control/$script" || fail "$script is not valid sh"
done
grep -qF "setcap 'cap_sys_rawio,cap_perfmon+ep'" "$out/control/postinst" || fail "postinst sets no capability"
if grep -qE 'chmod [0-7]*[4-7][0-7]{3}|chmod [ug]\+s' "$out/control/postinst"; then
    fail "postinst sets a set-user-ID or set-group-ID bit"
fi

echo "== lintian"
lintian_out=$(lintian --fail-on error --display-level '>=warning' "$deb" 2>&1)
status=$?
[[ -z $lintian_out ]] || echo "$lintian_out"
[[ $status == 0 ]] || fail "lintian reports errors (status $status)"
if grep -q '^W:' <<<"$lintian_out"; then
    fail "lintian reports warnings"
fi

finish
