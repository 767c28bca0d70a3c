# shellcheck shell=bash disable=SC2154  # $work is set by the script that sources this
# Sourced by the benchmark scripts: timing a contestant and taking medians. Files go to $work.

calc() { awk "BEGIN {print $1}"; }

# Runs one contestant: `measure NAME OUTPUT_FOLDER COMMAND...`, the output folder emptied first
# ("-" for none). Appends "seconds kib cpu" to $work/times-NAME; the command's standard output
# goes to $work/last-NAME.
measure() {
    local name="$1" out="$2"
    shift 2
    if [ "$out" != - ]; then
        rm -rf "$out"
        mkdir -p "$out"
    fi
    sync
    local begin="$EPOCHREALTIME"
    /usr/bin/time -f '%M %U %S' -o "$work/time-$name" "$@" >"$work/last-$name"
    local end="$EPOCHREALTIME"
    read -r kib user system <"$work/time-$name"
    echo "$(calc "$end - $begin") $kib $(calc "$user + $system")" >>"$work/times-$name"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
column_median() { awk -v c="$2" '{print $c}' "$work/times-$1" | median; }
