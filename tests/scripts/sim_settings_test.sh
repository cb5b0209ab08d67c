#!/usr/bin/env bash
# The simulated device's settings have one list, the table of "The simulated device" in
# HACKING.md: every setting the code in sim/ reads (a "FAKE_..." string literal) must have a row
# there, and every setting a row names must be one the code reads, so that the table can neither
# miss a setting nor keep one that is gone.
# usage: sim_settings_test.sh SOURCE_DIR
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source_dir=$1

# A GPU's own settings are read by their suffix, FAKE_GPU_<position>_<NAME> (gpu_setting and
# gpu_number of sim/gpu_model.cpp), and a number among them falls back to FAKE_GPU_<NAME>: the
# table lists them as FAKE_GPU_N_<NAME> and FAKE_GPU_<NAME>.
read_by_code=$({
    grep -ohE '"FAKE_[A-Z0-9_]+"' "$source_dir"/sim/*.cpp "$source_dir"/sim/*.h | tr -d '"'
    # A call may break its line after the parenthesis: read the sources as one line.
    calls=$(cat "$source_dir"/sim/*.cpp | tr '\n' ' ')
    grep -oE 'gpu_(setting|number)\( *gpu\.position, "[A-Z_]+"' <<<"$calls" |
        grep -oE '"[A-Z_]+"' | tr -d '"' | sed 's/^/FAKE_GPU_N_/'
    grep -oE 'gpu_number\( *gpu\.position, "[A-Z_]+"' <<<"$calls" |
        grep -oE '"[A-Z_]+"' | tr -d '"' | sed 's/^/FAKE_GPU_/'
} | LC_ALL=C sort -u)
# The table's rows: lines that start with "| `FAKE_", whose first cell names the settings.
listed=$(grep -E '^\| `FAKE_' "$source_dir/HACKING.md" | cut -d'|' -f2 |
    grep -oE '`FAKE_[A-Z0-9_]+`' | tr -d '`' | LC_ALL=C sort -u)

[[ -n $read_by_code ]] || fail "no FAKE_ setting found in $source_dir/sim"
[[ -n $listed ]] || fail "HACKING.md has no table of FAKE_ settings"
while IFS= read -r name; do
    [[ -z $name ]] || grep -Fxq -- "$name" <<<"$listed" ||
        fail "sim/ reads $name, which HACKING.md's table of settings does not list"
done <<<"$read_by_code"
while IFS= read -r name; do
    [[ -z $name ]] || grep -Fxq -- "$name" <<<"$read_by_code" ||
        fail "HACKING.md's table lists $name, which nothing in sim/ reads"
done <<<"$listed"
finish "every setting sim/ reads is in HACKING.md's table, and nothing else"
