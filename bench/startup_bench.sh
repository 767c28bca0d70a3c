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
python3 - "$driver" "$work" "$rounds" <<'PY'
import json, os, statistics, subprocess, sys, time

driver, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
empty = os.path.join(work, "empty")
large = os.path.join(work, "large")

def start(home):
    """Seconds from starting the driver to reading its first answer."""
    began = time.perf_counter()
    process = subprocess.Popen([driver, "--home", home, "--site-host", "127.0.0.1", "--site-port", "9"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process.stdin.write(b'{"id":1,"query":"window"}\n')
    process.stdin.flush()
    while True:
        line = process.stdout.readline()
        if not line:
            raise SystemExit("startup_bench: the driver ended without answering")
        if json.loads(line).get("id") == 1:
            break
    took = time.perf_counter() - began
    process.stdin.close()
    process.stdout.read()
    process.wait()
    return took

times = {"empty": [], "large": []}
homes = {"empty": empty, "large": large}
for name in ("empty", "large"):
    start(homes[name])  # unmeasured: loads the program and the record into the page cache
for round_number in range(rounds):
    order = ("empty", "large") if round_number % 2 == 0 else ("large", "empty")
    for name in order:
        times[name].append(start(homes[name]))

def ms(seconds):
    return seconds * 1000.0

median = {name: statistics.median(values) for name, values in times.items()}
fastest = {name: min(values) for name, values in times.items()}
print("%-28s %10s %10s" % ("", "median", "fastest"))
for name in ("empty", "large"):
    print("%-28s %7.1f ms %7.1f ms" % ("start to first answer, " + name, ms(median[name]), ms(fastest[name])))
print("added by the large install: %.1f ms median, %.1f ms fastest (target <= 10 ms); "
      "large / empty %.2f median, %.2f fastest"
      % (ms(median["large"] - median["empty"]), ms(fastest["large"] - fastest["empty"]),
         median["large"] / median["empty"], fastest["large"] / fastest["empty"]))
PY
echo "load after: $(uptime)"
