#!/usr/bin/env bash
# What a large install adds to start-up: the headless driver from process start to its first
# answer, with an install record of 49,999 files against an empty home, side by side.
#
#   bench/startup_bench.sh [build folder, default build/default] [rounds, default 15]
#
# Two homes in a temporary folder (removed at the end): one empty, one whose game directory
# holds an install record of 49,999 files with realistic paths (about 5 MB, made by
# make_install_record.py from a fixed seed; the stored files themselves are not needed to
# start). Each round starts ombrelune-headless once per home, the two taking turns and each round
# in the other order after one unmeasured start of each, and times from just before the process
# is started until the answer to {"query":"window"}, its first request, is read. Prints the
# medians and fastest figures, the time the large install adds (target: at most 10 ms) and the
# ratio of the two. The load average is printed before and after, since the machine's cores may
# be shared.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
rounds="${2:-15}"
driver="$PWD/$build/src/tools/ombrelune-headless"
[ -x "$driver" ] || { echo "startup_bench: build $driver first (cmake --build --preset default --target ombrelune-headless)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "startup_bench: python3 is needed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "load before: $(uptime)"
python3 bench/make_install_record.py "$work/large/local/com.ombrelune.desktop/game" \
    "https://127.0.0.1/jogo/index.html"
mkdir -p "$work/empty"
python3 bench/first_answer.py "$driver" "$rounds" empty="$work/empty" large="$work/large" >"$work/times"
awk '
    { median[$1] = $2 * 1000; fastest[$1] = $3 * 1000 }
    END {
        printf "%-28s %10s %10s\n", "", "median", "fastest"
        for (i = 1; i <= 2; i++) {
            name = i == 1 ? "empty" : "large"
            printf "%-28s %7.1f ms %7.1f ms\n", "start to first answer, " name, median[name], fastest[name]
        }
        printf "added by the large install: %.1f ms median, %.1f ms fastest (target <= 10 ms); large / empty %.2f median, %.2f fastest\n", \
            median["large"] - median["empty"], fastest["large"] - fastest["empty"], \
            median["large"] / median["empty"], fastest["large"] / fastest["empty"]
    }' "$work/times"
echo "load after: $(uptime)"
