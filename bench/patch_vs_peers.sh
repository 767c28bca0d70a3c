#!/usr/bin/env bash
# The patcher against peer tools, on one machine, in one run, over HTTPS on loopback.
#
#   bench/patch_vs_peers.sh [build folder, default build/default] [rounds, default 5] [all|repair]
#
# "repair" leaves out the downloads: the asset set is installed by one untimed patch run and
# only the repair rounds are timed.
#
# Starts its own nginx on 127.0.0.1 (two ports, HTTP/1.1 over TLS, one worker process) with a
# CA and a server certificate made here with openssl, in a temporary folder that is removed at
# the end, whatever happens. Two data sets made by patch_bench (fixed seed): "assets", 4000 files
# of 2 KiB to 512 KiB with log-uniform sizes (about 370 MB), and "big", eight 64 MiB files.
#
# Downloads, for each set into an empty folder, the contestants taking turns round by round:
#   patcher  patch_bench run: one real patch run (manifest, six workers, SHA-256 of every byte,
#            size and hash verified before each rename, install record written)
#   curl     curl --parallel --parallel-max 6 --http1.1, the same URLs, writing only
#   aria2c   aria2c -j6, the same URLs, writing only
# all trusting the same CA. Targets: patcher/curl wall time at most 1.0, patcher peak memory
# (maximum resident set size from /usr/bin/time) at most 64 MiB.
#
# Repair, over the set the patcher installed, same turn-taking:
#   patcher  patch_bench run ... repair: a whole run whose repair pass hashes every stored file
#            (the run also fetches the manifest, stats every file for the download list and
#            compares the install record with the one on disk; the repair pass alone, from its first progress event to
#            the event after the download list, is printed too)
#   sha256sum, openssl dgst -sha256   one process each over all the stored files
# The patcher's repair checks files on every core; it also runs pinned to one core (taskset), to
# show what a one-core machine gets. Targets: patcher at most 0.6 times openssl's time, and on
# one core no slower than before (at most 1.0 times openssl).
#
# The page cache cannot be dropped here (no privilege on a shared machine), so every file is
# read once before the timed rounds and each contestant finds the same warm cache; outputs are
# deleted and `sync`ed before each timed run so no contestant pays for another's write-back.
# Figures are medians over the rounds; the load average is printed before and after, since
# the machine has two cores that may be shared.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/loopback_https.sh
source bench/measure.sh
build="${1:-build/default}"
rounds="${2:-5}"
part="${3:-all}"
case "$part" in all | repair) ;; *) echo "patch_vs_peers: the third argument is all or repair" >&2; exit 2 ;; esac
bench="$PWD/$build/bench/patch_bench"
[ -x "$bench" ] || { echo "patch_vs_peers: build $bench first (cmake --build --preset default --target patch_bench)" >&2; exit 1; }
for tool in nginx curl aria2c openssl sha256sum taskset /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "patch_vs_peers: $tool is not installed (scripts/setup)" >&2; exit 1; }
done

make_loopback_work

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

make_loopback_ca "$work"
ca="$work/ca.pem"

sets=(assets big)
if [ "$part" = repair ]; then sets=(assets); mkdir -p "$work/site-big"; fi
for set in "${sets[@]}"; do
    printf '%s: ' "$set"
    "$bench" generate "$work/site-$set" "$set"
done

start_loopback_nginx "$work" "$work/site-assets" "$work/site-big" || exit 1
port_assets="$loopback_port"
port_big=$((loopback_port + 1))

# Number of files and bytes in a folder (no subfolders).
tally() { find "$1" -maxdepth 1 -type f -printf '%s\n' | awk '{n++; s+=$1} END {printf "%d %d", n, s}'; }

download_set() {
    local set="$1" port="$2"
    local origin="https://127.0.0.1:$port" site="$work/site-$set"
    local expected
    expected="$(awk '{print $2}' "$site/list.txt" | sort -u | wc -l) $(find "$site/game" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')"

    # The same URLs as the patcher asks for, each saved under its hash like the patcher's store.
    local out_curl="$work/out-curl" out_aria="$work/out-aria2c" out_patch="$work/out-patcher"
    awk -v o="$origin" -v d="$out_curl" '{printf "url = \"%s/%s?h=%s\"\noutput = \"%s/%s\"\n", o, $1, substr($2, 1, 16), d, $2}' \
        "$site/list.txt" >"$work/curl-$set.cfg"
    awk -v o="$origin" '{printf "%s/%s?h=%s\n  out=%s\n", o, $1, substr($2, 1, 16), $2}' \
        "$site/list.txt" >"$work/aria2c-$set.txt"

    run_patcher() { measure patcher "$out_patch" "$bench" run "$origin" "$ca" "$out_patch"; }
    run_curl() {
        measure curl "$out_curl" curl --parallel --parallel-max 6 --http1.1 --cacert "$ca" \
            --fail --silent --show-error --no-progress-meter --config "$work/curl-$set.cfg"
    }
    run_aria2c() {
        measure aria2c "$out_aria" aria2c -j6 --ca-certificate="$ca" -i "$work/aria2c-$set.txt" \
            -d "$out_aria" --console-log-level=warn --summary-interval=0 --download-result=hide \
            --allow-overwrite=true --auto-file-renaming=false --auto-save-interval=0 --file-allocation=none
    }
    check() {
        local got
        got="$(tally "$2")"
        [ "$got" = "$expected" ] || { echo "patch_vs_peers: $1 stored $got (files bytes), expected $expected" >&2; exit 1; }
    }

    # Warm-up, untimed: the site's files into the page cache, and one run of each contestant,
    # which also checks that each gets every byte.
    find "$site" -type f -exec cat {} + >/dev/null
    rm -f "$work"/times-*
    run_patcher; check patcher "$out_patch/f"
    run_curl; check curl "$out_curl"
    run_aria2c; check aria2c "$out_aria"
    rm -f "$work"/times-*

    local orders=("run_patcher run_curl run_aria2c" "run_curl run_aria2c run_patcher" "run_aria2c run_patcher run_curl")
    for round in $(seq "$rounds"); do
        for contestant in ${orders[$(((round - 1) % 3))]}; do "$contestant"; done
        check patcher "$out_patch/f"
        check curl "$out_curl"
        check aria2c "$out_aria"
    done
    rm -rf "$out_curl" "$out_aria"

    local files bytes
    read -r files bytes <<<"$expected"
    echo
    echo "download, set $set: $files files, $((bytes / 1000000)) MB, https://127.0.0.1 HTTP/1.1, medians of $rounds rounds"
    printf '  %-8s %9s %10s %12s %15s\n' contestant "wall s" "MB/s" "CPU s" "peak RSS MiB"
    for name in patcher curl aria2c; do
        local wall kib cpu
        wall="$(column_median "$name" 1)"
        kib="$(column_median "$name" 2)"
        cpu="$(column_median "$name" 3)"
        printf '  %-8s %9.3f %10.1f %12.3f %15.1f\n' "$name" "$wall" "$(calc "$bytes / $wall / 1000000")" \
            "$cpu" "$(calc "$kib / 1024")"
    done
    local patcher_wall curl_wall aria_wall patcher_kib
    patcher_wall="$(column_median patcher 1)"
    curl_wall="$(column_median curl 1)"
    aria_wall="$(column_median aria2c 1)"
    patcher_kib="$(awk '{print $2}' "$work/times-patcher" | sort -g | tail -1)"
    printf '  ratio patcher/curl %.3f (target <= 1.0), patcher/aria2c %.3f; patcher peak RSS, largest of all rounds, %.1f MiB (target <= 64)\n' \
        "$(calc "$patcher_wall / $curl_wall")" "$(calc "$patcher_wall / $aria_wall")" \
        "$(calc "$patcher_kib / 1024")"
}

installed="$work/installed"
if [ "$part" = all ]; then
    download_set assets "$port_assets"
    # The patcher's last install of the asset set, kept for the repair rounds.
    mv "$work/out-patcher" "$installed"
    download_set big "$port_big"
    rm -rf "$work/out-patcher"
else
    mkdir -p "$installed"
    "$bench" run "https://127.0.0.1:$port_assets" "$ca" "$installed" >/dev/null
fi

# Repair over the installed asset set.
mapfile -t stored < <(find "$installed/f" -maxdepth 1 -type f | sort)
cat "${stored[@]}" >/dev/null
rm -f "$work"/times-*
repair_times="$work/repair-phase"
: >"$repair_times"
run_repair() {
    measure patcher - "$bench" run "https://127.0.0.1:$port_assets" "$ca" "$installed" repair
    grep -q ' repaired=0$' "$work/last-patcher" || { echo "patch_vs_peers: the repair pass deleted files" >&2; exit 1; }
    sed -n 's/.*repair_seconds=\([0-9.]*\).*/\1/p' "$work/last-patcher" >>"$repair_times"
}
run_repair_one_core() {
    measure patcher-1core - taskset -c 0 "$bench" run "https://127.0.0.1:$port_assets" "$ca" "$installed" repair
    grep -q ' repaired=0$' "$work/last-patcher-1core" || { echo "patch_vs_peers: the repair pass deleted files" >&2; exit 1; }
}
run_sha256sum() { measure sha256sum - sha256sum -- "${stored[@]}"; }
run_openssl() { measure openssl - openssl dgst -sha256 -- "${stored[@]}"; }
run_repair
rm -f "$work"/times-*
: >"$repair_times"
orders=("run_repair run_sha256sum run_openssl run_repair_one_core" "run_sha256sum run_openssl run_repair_one_core run_repair"
    "run_openssl run_repair_one_core run_repair run_sha256sum" "run_repair_one_core run_repair run_sha256sum run_openssl")
for round in $(seq "$rounds"); do
    for contestant in ${orders[$(((round - 1) % 4))]}; do "$contestant"; done
done
[ "$(wc -l <"$work/last-openssl")" -eq "${#stored[@]}" ] || { echo "patch_vs_peers: openssl did not hash every file" >&2; exit 1; }
[ "$(wc -l <"$work/last-sha256sum")" -eq "${#stored[@]}" ] || { echo "patch_vs_peers: sha256sum did not hash every file" >&2; exit 1; }

echo
echo "repair, set assets installed: ${#stored[@]} files, medians of $rounds rounds"
printf '  %-13s %9s %12s %15s\n' contestant "wall s" "CPU s" "peak RSS MiB"
for name in patcher patcher-1core sha256sum openssl; do
    printf '  %-13s %9.3f %12.3f %15.1f\n' "$name" "$(column_median "$name" 1)" "$(column_median "$name" 3)" \
        "$(calc "$(column_median "$name" 2) / 1024")"
done
repair_phase="$(median <"$repair_times")"
openssl_wall="$(column_median openssl 1)"
printf '  patcher repair pass alone (its progress events, download list included): %.3f s\n' "$repair_phase"
printf '  ratio patcher/openssl %.3f (whole run; target <= 0.6), repair pass alone/openssl %.3f, patcher/sha256sum %.3f\n' \
    "$(calc "$(column_median patcher 1) / $openssl_wall")" "$(calc "$repair_phase / $openssl_wall")" \
    "$(calc "$(column_median patcher 1) / $(column_median sha256sum 1)")"
printf '  ratio patcher on one core/openssl %.3f (whole run; target <= 1.0)\n' \
    "$(calc "$(column_median patcher-1core 1) / $openssl_wall")"

echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
