#!/usr/bin/env bash
# ombrelune-pack against sha256sum on the patch benchmark's 4,000-file set, side by side in one
# run.
#
#   bench/pack_vs_sha256sum.sh [build folder, default build/default] [rounds, default 7]
#
# Makes the "assets" set of patch_bench (fixed seed: 4000 files of 2 KiB to 512 KiB, about
# 370 MB) in a temporary folder that is removed at the end, then, taking turns round by round:
#   pack          ombrelune-pack SET --version 1 --game bench -o manifest.json: walks the folder,
#                 checks every path, hashes on every core, writes the manifest
#   sha256sum     one sha256sum process over all the files (the list made beforehand)
#   xargs-P2      find SET -type f -print0 | xargs -0 -P2 sha256sum: two processes at a time
# Target: pack faster than both. The page cache cannot be dropped on a shared machine, so the
# files are read once before the timed rounds and every contestant finds them cached. Figures
# are medians over the rounds; the load average is printed before and after, since the
# machine's cores may be shared.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build="${1:-build/default}"
rounds="${2:-7}"
pack="$PWD/$build/src/tools/ombrelune-pack"
bench="$PWD/$build/bench/patch_bench"
for program in "$pack" "$bench"; do
    [ -x "$program" ] || { echo "pack_vs_sha256sum: build $program first (cmake --build --preset default --target ombrelune_pack_tool patch_bench)" >&2; exit 1; }
done
for tool in sha256sum xargs find /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "pack_vs_sha256sum: $tool is not installed" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'assets: '
"$bench" generate "$work/site" assets
set_dir="$work/site/game"
mapfile -t files < <(find "$set_dir" -type f | sort)
bytes="$(find "$set_dir" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')"
cat "${files[@]}" >/dev/null

source bench/measure.sh

run_pack() { rm -f "$work/manifest.json"; measure pack - "$pack" "$set_dir" --version 1 --game bench -o "$work/manifest.json"; }
run_sha256sum() { measure sha256sum - sha256sum -- "${files[@]}"; }
# shellcheck disable=SC2016  # $1 is the child shell's
run_xargs() { measure xargs-P2 - sh -c 'find "$1" -type f -print0 | xargs -0 -P2 sha256sum' sh "$set_dir"; }

# One untimed run each, which also checks that all three agree on every file.
run_pack
run_sha256sum
run_xargs
from_manifest="$(python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
for path, (size, digest) in sorted(m["files"].items()):
    print(digest, path)' "$work/manifest.json" | sort -k2)"
from_sha="$(sed "s|  $set_dir/| |" "$work/last-sha256sum" | sort -k2)"
from_xargs="$(sed "s|  $set_dir/| |" "$work/last-xargs-P2" | sort -k2)"
[ "$from_manifest" = "$from_sha" ] || { echo "pack_vs_sha256sum: the manifest's hashes differ from sha256sum's" >&2; exit 1; }
[ "$from_sha" = "$from_xargs" ] || { echo "pack_vs_sha256sum: xargs -P2 sha256sum missed files" >&2; exit 1; }
rm -f "$work"/times-*

orders=("run_pack run_sha256sum run_xargs" "run_sha256sum run_xargs run_pack" "run_xargs run_pack run_sha256sum")
for round in $(seq "$rounds"); do
    for contestant in ${orders[$(((round - 1) % 3))]}; do "$contestant"; done
done

echo
echo "hashing the assets set: ${#files[@]} files, $((bytes / 1000000)) MB, page cache warm, $(nproc) cores, medians of $rounds rounds"
printf '  %-10s %9s %10s %10s %15s\n' contestant "wall s" "MB/s" "CPU s" "peak RSS MiB"
for name in pack sha256sum xargs-P2; do
    wall="$(column_median "$name" 1)"
    printf '  %-10s %9.3f %10.1f %10.3f %15.1f\n' "$name" "$wall" "$(calc "$bytes / $wall / 1000000")" \
        "$(column_median "$name" 3)" "$(calc "$(column_median "$name" 2) / 1024")"
done
pack_wall="$(column_median pack 1)"
printf '  ratio pack/sha256sum %.3f, pack/xargs-P2 %.3f (target: both below 1.0)\n' \
    "$(calc "$pack_wall / $(column_median sha256sum 1)")" "$(calc "$pack_wall / $(column_median xargs-P2 1)")"
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
