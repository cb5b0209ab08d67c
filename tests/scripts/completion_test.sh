#!/usr/bin/env bash
# The installed bash completion completes wattrun as bash-completion completes time and sudo:
# wattrun's own options first, then the command's name, then whatever that command completes.
# usage: completion_test.sh COMPLETIONS_DIR
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
completions=$1
bash_completion=/usr/share/bash-completion/bash_completion
if [[ ! -r $bash_completion ]]; then
    echo "SKIP: bash-completion is not installed (apt-get install bash-completion)"
    exit 77
fi

# Completes LINE (the cursor at its end) as bash would, and prints the candidates one per line.
complete_line()
{
    local function=$1 line=$2
    bash --norc --noprofile -c '
        source "$1"
        source "$2"
        COMP_LINE=$4
        COMP_POINT=${#COMP_LINE}
        read -ra COMP_WORDS <<<"$COMP_LINE"
        [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        "$3" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort -u
    ' completion "$bash_completion" "$completions/${line%% *}" "$function" "$line" 2>/dev/null
}

# A directory with a known file, for the options that take one.
work=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch run1.csv run1.json

# function | line | a candidate that must be offered ("" for none at all)
cases=(
    "_wattrun|wattrun --h|--help"
    "_wattrun|wattrun -|--version"
    "_wattrun|wattrun -|--"
    "_wattrun|wattrun slee|sleep"
    "_wattrun|wattrun -- slee|sleep"
    "_wattrun|wattrun id --gr|--groups"
    "_wattrun|wattrun -- dpkg --pur|--purge"
    "_wattrun|wattrun --help |"
    "_wattrun|wattrun --ou|--output="
    "_wattrun|wattrun -|-q"
    "_wattrun|wattrun --e|--exit-code"
    "_wattrun|wattrun -o ru|run1.csv"
    "_wattrun|wattrun -q --json ru|run1.csv"
    "_wattrun|wattrun -i |"
    "_wattrun|wattrun -q -i 50 slee|sleep"
    "_wattrun|wattrun -x -o t.csv -- slee|sleep"
    "_wattrun|wattrun -o t.csv id --gr|--groups"
    "_wattrun|wattrun -q make --jo|--jobs"
    "_wattrun|wattrun --re|--repeat="
    "_wattrun|wattrun -r 5 --w|--warmup="
    "_wattrun|wattrun --ig|--ignore-failure"
    "_wattrun|wattrun -b |"
    "_wattrun|wattrun -r 5 -b 2 slee|sleep"
    "_wattrun|wattrun --warmup 1 --ignore-failure slee|sleep"
    "_wattrun|wattrun --so|--source="
    "_wattrun|wattrun --source=p|perf"
    "_wattrun|wattrun --source po|powercap"
    "_wattrun|wattrun --source perf slee|sleep"
    "_wattrun|wattrun --source=msr -q slee|sleep"
    "_wattrun|wattrun --gp|--gpu="
    "_wattrun|wattrun --gpu=n|none"
    "_wattrun|wattrun --gpu 0,1 slee|sleep"
    "_wattrun|wattrun --pr|--probe"
    "_wattrun|wattrun --probe |"
    "_wattrun|wattrun --export-o|--export-openmetrics="
    "_wattrun|wattrun --export-markdown ru|run1.csv"
    "_wattrun|wattrun --export-bmf=ru|run1.csv"
    "_wattrun|wattrun --export-bmf b.json slee|sleep"
    "_wattrun|wattrun --unm|--unmeasurable="
    "_wattrun|wattrun --unmeasurable=s|skip"
    "_wattrun|wattrun --unmeasurable run slee|sleep"
    "_wattrun|wattrun --name |"
    "_wattrun|wattrun --name bench slee|sleep"
    "_wattrun_plot|wattrun-plot --|--help"
    "_wattrun_plot|wattrun-plot -|-o"
    "_wattrun|wattrun --per|--per-node"
    "_wattrun|wattrun --per-node -j r-%N.json slee|sleep"
    "_wattrun_sum|wattrun-sum --|--partial"
    "_wattrun_sum|wattrun-sum --js|--json="
    "_wattrun_sum|wattrun-sum -j ru|run1.csv"
    "_wattrun_sum|wattrun-sum --partial ru|run1.json"
    "_wattrun_sum|wattrun-sum --help |"
    "_wattrun_compare|wattrun-compare --|--help"
    "_wattrun_compare|wattrun-compare --help |"
    "_wattrun_compare|wattrun-compare --th|--threshold="
    "_wattrun_compare|wattrun-compare --export-m|--export-markdown="
    "_wattrun_compare|wattrun-compare --run --export-op|--export-openmetrics="
    "_wattrun_compare|wattrun-compare --run --or|--order="
    "_wattrun_compare|wattrun-compare --run --order a|alternate"
    "_wattrun_compare|wattrun-compare --run --gp|--gpu="
    "_wattrun_compare|wattrun-compare --run --gpu n|none"
    "_wattrun_compare|wattrun-compare --run --fail-on m|more"
    "_wattrun_compare|wattrun-compare --run -r 5 slee|sleep"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r function line wanted <<<"$entry"
    got=$(complete_line "$function" "$line")
    if [[ -z $wanted ]]; then
        if [[ -n $got ]]; then
            fail "'$line' offers: $got"
        else
            echo "ok: '$line' offers nothing"
        fi
    elif ! grep -qxF -- "$wanted" <<<"$got"; then
        fail "'$line' does not offer '$wanted', only: $(tr '\n' ' ' <<<"$got")"
    else
        echo "ok: '$line' offers '$wanted'"
    fi
done
finish
