#!/usr/bin/env bash
# Installs the Debian package, twice (as an upgrade does), checks what the maintainer scripts set
# up, then purges it and checks that nothing is left behind. All of it happens in a throwaway root:
# an overlay of this machine's root file system, with its own /dev, /run and /tmp, in a private
# mount namespace. The package's changes (a system group, the msr devices' group, dpkg's database)
# land in the overlay's upper layer, a tmpfs that vanishes with the namespace, and `modprobe` there
# is a stand-in that notes its arguments, so the kernel is never asked to load a module. Root only
# (skipped otherwise), and skipped where no overlay can be mounted: it never falls back to
# installing on the machine itself. Afterwards it checks that the machine has no group wattrun,
# no package wattrun, and its msr devices as they were.
#
# usage: package_install_test.sh BUILD_DIR
# The script runs itself twice more: with --throwaway-root OUT DEB in the new mount namespace, to
# build the root, and with --inside DEB in that root, for the install and the checks.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# In the throwaway root: the msr devices that the package gives to its group. Made here as nodes of
# the msr driver's numbers (character major 202, minor the CPU), whatever the machine has; nothing
# opens them.
throwaway_cpus=(0 1)

# ---- inside the throwaway root --------------------------------------------------------------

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
    [[ $caps == "/usr/bin/wattrun cap_sys_rawio,cap_perfmon=ep" ]] || fail "$when: capabilities '$caps'"
    [[ $(grep -v '^#' /usr/lib/modules-load.d/wattrun.conf) == msr ]] ||
        fail "$when: modules-load.d entry: $(cat /usr/lib/modules-load.d/wattrun.conf)"
    [[ -f /usr/lib/udev/rules.d/60-wattrun.rules ]] || fail "$when: no udev rule"
    [[ -x /usr/bin/wattrun-plot ]] || fail "$when: no wattrun-plot"
    [[ -x /usr/bin/wattrun-sum ]] || fail "$when: no wattrun-sum"
    man -w wattrun >/dev/null 2>&1 || fail "$when: man cannot find wattrun(1)"
    grep -qx msr /tmp/modprobe.log 2>/dev/null || fail "$when: postinst did not load the msr driver"
    local cpu
    for cpu in "${throwaway_cpus[@]}"; do
        owner=$(stat -c '%U:%G %a' "/dev/cpu/$cpu/msr")
        [[ $owner == "root:wattrun 640" ]] || fail "$when: /dev/cpu/$cpu/msr is $owner, not root:wattrun 640"
    done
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
    for path in /usr/bin/wattrun /usr/bin/wattrun-plot /usr/bin/wattrun-sum /usr/lib/modules-load.d/wattrun.conf \
        /usr/lib/udev/rules.d/60-wattrun.rules /usr/share/doc/wattrun; do
        [[ ! -e $path ]] || fail "$when: $path is left"
    done
    ! dpkg-statoverride --list /usr/bin/wattrun >/dev/null || fail "$when: a statoverride is left"
    for node in /dev/cpu/[0-9]*/msr; do
        [[ -c $node ]] || continue
        [[ $(stat -c '%U:%G %a' "$node") == "root:root 600" ]] || fail "$when: $node is $(stat -c '%U:%G %a' "$node")"
    done
}

install_and_purge()
{
    local deb=$1 out=/tmp
    if dpkg-query -W -f '${Status}' wattrun 2>/dev/null | grep -q installed; then
        echo "SKIP: wattrun is installed on this machine already, so its copy would test an upgrade"
        exit 77
    fi
    if getent group wattrun >/dev/null; then
        echo "SKIP: a group wattrun exists on this machine already"
        exit 77
    fi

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
    finish
}

# ---- in the private mount namespace: building the throwaway root -----------------------------

# make_devices DEV: the few device nodes that dpkg, the maintainer scripts and the checks open,
# and the msr devices.
make_devices()
{
    local dev=$1 cpu
    mknod -m 666 "$dev/null" c 1 3 && mknod -m 666 "$dev/zero" c 1 5 &&
        mknod -m 666 "$dev/random" c 1 8 && mknod -m 666 "$dev/urandom" c 1 9 || return 1
    for cpu in "${throwaway_cpus[@]}"; do
        mkdir -p "$dev/cpu/$cpu" && mknod -m 600 "$dev/cpu/$cpu/msr" c 202 "$cpu" || return 1
    done
}

# A modprobe wherever the maintainer scripts may find one, which only notes what it was asked to
# load.
stub_modprobe()
{
    local root=$1 path
    for path in usr/local/sbin/modprobe usr/sbin/modprobe sbin/modprobe; do
        [[ -L $root/$(dirname "$path") ]] && continue
        mkdir -p "$root/$(dirname "$path")" && rm -f "${root:?}/$path" || return 1
        printf '#!/bin/sh\necho "$@" >>/tmp/modprobe.log\n' >"$root/$path" && chmod 0755 "$root/$path" ||
            return 1
    done
}

build_throwaway_root()
{
    local out=$1 deb=$2
    local layer=$out/layer
    local root=$layer/root
    if ! { mkdir -p "$layer" && mount -t tmpfs -o mode=0755 wattrun-test "$layer" &&
        mkdir "$layer/upper" "$layer/work" "$root"; }; then
        echo "FAIL: no tmpfs for the throwaway root" >&2
        exit 1
    fi
    if ! mount -t overlay wattrun-test -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"; then
        echo "SKIP: cannot mount an overlay of / here; not installing the package on the machine itself"
        exit 77
    fi
    if ! { mount -t proc proc "$root/proc" &&
        mount -t tmpfs -o mode=0755 wattrun-test "$root/dev" && make_devices "$root/dev" &&
        mount -t tmpfs -o mode=1777 wattrun-test "$root/tmp" &&
        mount -t tmpfs -o mode=0755 wattrun-test "$root/run" &&
        stub_modprobe "$root" &&
        cp "$deb" "$root/tmp/wattrun.deb" &&
        cp "${BASH_SOURCE[0]}" "$root/tmp/package_install_test.sh" &&
        cp "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "$root/tmp/lib.sh"; }; then
        echo "FAIL: setting up the throwaway root" >&2
        exit 1
    fi
    exec chroot "$root" /usr/bin/env -i LC_ALL=C HOME=/root \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash /tmp/package_install_test.sh --inside /tmp/wattrun.deb
}

# ---- on the machine ----------------------------------------------------------------------------

# What the package would change on the machine, to compare before and after.
machine_state()
{
    getent group wattrun
    dpkg-query -W -f '${Package} ${Status}\n' wattrun 2>/dev/null
    stat -c '%n %U:%G %a' /dev/cpu/[0-9]*/msr 2>/dev/null
    true
}

test_in_throwaway_root()
{
    local build=$1
    if [[ $(id -u) != 0 ]]; then
        echo "SKIP: installing a package needs root"
        exit 77
    fi
    local out
    out=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-package-install-test.XXXXXX")
    chmod 0755 "$out"
    # shellcheck disable=SC2064 # out is fixed from here on
    trap "rm -rf '$out'" EXIT

    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
        { cat "$out/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
    local deb before after status=0
    deb=$(ls "$out"/wattrun_*_amd64.deb)
    before=$(machine_state)
    unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" --throwaway-root "$out" "$deb" ||
        status=$?
    after=$(machine_state)
    if [[ $after != "$before" ]]; then
        echo "FAIL: the machine itself changed: before: '$before'; after: '$after'" >&2
        exit 1
    fi
    exit "$status"
}

case ${1:-} in
--inside) install_and_purge "$2" ;;
--throwaway-root) build_throwaway_root "$2" "$3" ;;
*) test_in_throwaway_root "$1" ;;
esac
