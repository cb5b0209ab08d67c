#!/usr/bin/env bash
# Installs the Debian package on this machine, twice (as an upgrade does), checks what the
# maintainer scripts set up, then purges it and checks that nothing is left behind. Root only; the
# machine must not have wattrun installed already.
# usage: package_install_test.sh BUILD_DIR
set -uo pipefail
build=$1
if [[ $(id -u) != 0 ]]; then
    echo "SKIP: installing a package needs root"
    exit 77
fi
if dpkg-query -W -f '${Status}' wattrun 2>/dev/null | grep -q installed; then
    echo "SKIP: wattrun is installed on this machine already; not touching it"
    exit 77
fi
if getent group wattrun >/dev/null; then
    echo "SKIP: a group wattrun exists on this machine already; not touching it"
    exit 77
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-package-install-test.XXXXXX")
chmod 0755 "$out"
cleanup()
{
    dpkg --purge wattrun >/dev/null 2>&1
    rm -rf "$out"
}
trap cleanup EXIT
failures=0
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
deb=$(ls "$out"/wattrun_*_amd64.deb)

as_nobody()  # setpriv's group option
{
    setpriv --reuid=nobody --regid=nogroup "$1" sh -c 'exec /usr/bin/wattrun --version' >/dev/null
}

check_installed()
{
    local when=$1
    getent group wattrun >/dev/null || fail "$when: no group wattrun"
    local gid
    gid=$(getent group wattrun | cut -d: -f3)
    ((gid < 1000)) || fail "$when: group wattrun is not a system group (gid $gid)"
    local owner
    owner=$(stat -c '%U:%G %a' /usr/bin/wattrun)
    [[ $owner == "root:wattrun 750" ]] || fail "$when: /usr/bin/wattrun is $owner, not root:wattrun 750"
    local caps
    caps=$(getcap /usr/bin/wattrun)
    [[ $caps == "/usr/bin/wattrun cap_sys_rawio=ep" ]] || fail "$when: capabilities '$caps'"
    [[ $(grep -v '^#' /usr/lib/modules-load.d/wattrun.conf) == msr ]] ||
        fail "$when: modules-load.d entry: $(cat /usr/lib/modules-load.d/wattrun.conf)"
    [[ -f /usr/lib/udev/rules.d/60-wattrun.rules ]] || fail "$when: no udev rule"
    [[ -x /usr/bin/wattrun-plot ]] || fail "$when: no wattrun-plot"
    man -w wattrun >/dev/null 2>&1 || fail "$when: man cannot find wattrun(1)"
    # A member of the group may run it; anyone else may not even execute it. setpriv keeps its
    # capabilities up to its own exec, so the shell in between makes the exec a plain user's.
    as_nobody --groups="$gid" || fail "$when: a member of the group cannot run wattrun"
    if as_nobody --clear-groups 2>/dev/null; then
        fail "$when: a user outside the group can run wattrun"
    fi
}

check_nothing_left()
{
    local when=$1
    ! getent group wattrun >/dev/null || fail "$when: the group wattrun is left"
    for path in /usr/bin/wattrun /usr/bin/wattrun-plot /usr/lib/modules-load.d/wattrun.conf \
        /usr/lib/udev/rules.d/60-wattrun.rules /usr/share/doc/wattrun; do
        [[ ! -e $path ]] || fail "$when: $path is left"
    done
    ! dpkg-statoverride --list /usr/bin/wattrun >/dev/null || fail "$when: a statoverride is left"
    for node in /dev/cpu/[0-9]*/msr; do
        [[ -c $node ]] || continue
        [[ $(stat -c '%U:%G %a' "$node") == "root:root 600" ]] || fail "$when: $node is $(stat -c '%U:%G %a' "$node")"
    done
}

echo "== dpkg -i"
dpkg -i "$deb" >"$out/install.log" 2>&1 || { cat "$out/install.log" >&2; fail "dpkg -i"; }
cat "$out/install.log"
check_installed "after the install"

echo "== dpkg -i again, as an upgrade"
dpkg -i "$deb" >"$out/upgrade.log" 2>&1 || { cat "$out/upgrade.log" >&2; fail "dpkg -i again"; }
check_installed "after the reinstall"

# Removing alone must leave nothing behind; the purge after it must still succeed.
echo "== dpkg --remove, then --purge"
dpkg --remove wattrun >"$out/remove.log" 2>&1 || { cat "$out/remove.log" >&2; fail "dpkg --remove"; }
check_nothing_left "after the remove"
dpkg --purge wattrun >"$out/purge.log" 2>&1 || { cat "$out/purge.log" >&2; fail "dpkg --purge"; }
check_nothing_left "after the purge"

if [[ $failures != 0 ]]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
