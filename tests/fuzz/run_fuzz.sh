#!/bin/sh
# run_fuzz.sh TARGET CORPUS SECONDS: fuzzes TARGET for SECONDS from a copy of the seed corpus
# CORPUS, so the committed corpus does not grow. A crash, a sanitizer report or a broken invariant
# fails the run; the input that did it is left as crash-* in the working directory (the build
# directory under ctest), to be replayed with `TARGET crash-...`.
set -eu
target=$1
seeds=$2
seconds=$3
corpus=$(mktemp -d "${TMPDIR:-/tmp}/meter-fuzz-XXXXXX")
trap 'rm -rf "$corpus"' EXIT
cp "$seeds"/* "$corpus"/
# -close_fd_mask=3: the meter's output, once per input, would drown the report; sanitizer reports
# and the target's own invariant messages still get through.
"$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix=./ "$corpus"
