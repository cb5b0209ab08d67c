#!/usr/bin/env bash
# cmake --install into a scratch prefix: exactly the product's files, where a Linux user looks for
# them, with manual pages that render cleanly and binaries that run from there.
# usage: install_test.sh BUILD_DIR FAKE_MSR_LIB SYSTEM_FILES(ON|OFF)
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build=$1
fake_msr=$2
system_files=$3

prefix=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-install-test.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install" >&2; exit 1; }

expected=(
    bin/wattrun
    bin/wattrun-compare
    bin/wattrun-plot
    bin/wattrun-sum
    share/bash-completion/completions/wattrun
    share/bash-completion/completions/wattrun-compare
    share/bash-completion/completions/wattrun-plot
    share/bash-completion/completions/wattrun-sum
    share/man/man1/wattrun-compare.1.gz
    share/man/man1/wattrun-plot.1.gz
    share/man/man1/wattrun-sum.1.gz
    share/man/man1/wattrun.1.gz
)
if [[ $system_files == ON ]]; then
    expected+=(
        lib/modules-load.d/wattrun.conf
        lib/udev/rules.d/60-wattrun.rules
        share/doc/wattrun/changelog.gz
        share/doc/wattrun/copyright
    )
fi
echo "== only the product is installed (no simulated device, no tests)"
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
[[ $installed == "$wanted" ]] ||
    fail "installed files differ from the expected ones:$(diff <(echo "$wanted") <(echo "$installed"))"

echo "== programs are executable and run from the prefix"
for program in wattrun wattrun-plot wattrun-compare wattrun-sum; do
    [[ -x $prefix/bin/$program ]] || fail "bin/$program is not executable"
    version=$("$prefix/bin/$program" --version) || fail "$program --version: status $?"
    [[ $version =~ ^$program\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$program --version: '$version'"
done
out=$(cd "$prefix" && LD_PRELOAD=$fake_msr bin/wattrun true) || fail "installed wattrun: status $?"
[[ $out == *"PARENT: Child's exit code is: 0"* ]] || fail "installed wattrun: $out"

echo "== manual pages render without warnings, with the version in the footer"
footer=$("$prefix/bin/wattrun" --version)
for page in wattrun wattrun-plot wattrun-compare wattrun-sum; do
    file=$prefix/share/man/man1/$page.1.gz
    warnings=$(zcat "$file" | groff -ww -z -man 2>&1)
    [[ -z $warnings ]] || fail "groff -ww on $page.1: $warnings"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man --warnings on $page.1: $warnings"
    rendered=$(MANWIDTH=80 man -l "$file" 2>/dev/null)
    [[ $rendered == *NAME*"$page - "* ]] || fail "$page.1 has no NAME line: ${rendered:0:300}"
    [[ $rendered != *@PROJECT_VERSION@* ]] || fail "$page.1 still holds a placeholder"
    [[ $(tail -n 1 <<<"$rendered") == "$footer "* ]] ||
        fail "$page.1's footer does not begin with '$footer': $(tail -n 1 <<<"$rendered")"
done
rendered=$(MANWIDTH=80 man -l "$prefix/share/man/man1/wattrun.1.gz" 2>/dev/null)
for section in SYNOPSIS DESCRIPTION OUTPUT "TRACE FORMAT" "EXIT STATUS" FILES PERMISSIONS EXAMPLES; do
    [[ $rendered == *"$section"* ]] || fail "wattrun.1 lacks the section $section"
done

finish
