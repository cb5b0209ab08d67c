# What the test scripts of this folder share. Each sources it first, by its own path:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# A script reports every failed check with `fail` and goes on, so that one run shows them all,
# and ends with `finish`, whose status says whether any check failed.
#
# The scripts run under whatever locale the caller has, the C locale among them, where a character
# is a byte: text they take apart (numbers for awk, lists for sort) goes through LC_ALL=C, and a
# pattern that must match a character outside ASCII spells it out instead of matching it with `.`.

failures=0

# fail MESSAGE...: reports a failed check on standard error and counts it.
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# finish [MESSAGE]: ends the script: with status 1 after the count of failures if a check failed,
# else with status 0 after MESSAGE, if given.
finish()
{
    if [[ $failures != 0 ]]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
    [[ -z ${1:-} ]] || echo "$1"
    exit 0
}
