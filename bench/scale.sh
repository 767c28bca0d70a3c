#!/usr/bin/env bash
# What the patcher costs as the game grows: three game sets made here, each measured side by
# side with a peer tool over the same files, in one run, over HTTPS on loopback.
#
#   bench/scale.sh [build folder, default build/default] [rounds, default 3] [all|small]
#
# Sizes: about 1,000 files / 0.5 GB, 10,000 / 2 GB and 49,999 / 6 GB ("small": the first only,
# a quick check of a few minutes). Each set is made by patch_bench (fixed seed, sizes log-uniform
# over a range of 256 to 1) and removed before the next. A set needs about three times its
# bytes of free disk (the site, the patcher's store and curl's copy); when the disk has less,
# keeping 8 GB free for others, the bytes of every set are scaled down alike and the script
# says so. Served by one nginx (bench/loopback_https.sh). At each size, contestants taking turns
# round by round (outputs deleted and `sync`ed before each timed run; the site is read once
# first so that each finds the same warm page cache, which cannot be dropped here):
#
#   download    patch_bench run into an empty store / curl --parallel --parallel-max 6 --http1.1,
#               the same URLs; wall and processor time. Targets: patch <= 1.0 x curl's wall;
#               patch's processor time <= curl's + openssl's (below): the least the job needs
#               is to download and to hash
#   no change   patch_bench run with every file stored (the run alone, as the running program
#               makes it: manifest over a new connection, a look at every file, the record
#               compared with the one on disk and left as it is) / xargs stat -c %s looking at the lengths of the same files, less the
#               same over one file (its start). Target <= 2 x. Shown beside it, not a target:
#               the run against the part it cannot skip, curl fetching the manifest over a new
#               connection (its own time, -w %{time_total}) plus the look
#   repair      patch_bench run ... repair / xargs openssl dgst -sha256 over the stored files.
#               Target <= 0.6 x
#   disk        patch_disk on the store (the call alone, as the running program makes it) /
#               du -sb of the store's folder, less du -sb of an empty folder (its start).
#               Target <= 1.5 x
#   clear       patch_clear of a copy of the store / rm -rf of another, less rm -rf of an empty
#               folder. The copies are hard links (cp -al), for both: making real copies of 6 GB
#               each round would cost more than the rest, and unlinking is the part either tool
#               controls. Target <= 1.5 x
#   start-up    the headless driver to its first answer, with the install record this patch run
#               wrote against an empty home (bench/first_answer.py, 5 x rounds starts each).
#               Target: the record adds <= 10 ms
#   memory      peak resident set size (/usr/bin/time) of every patch_bench run and of the
#               driver. The install record's own need: what loading it as start-up does adds to
#               a process's resident memory (patch_bench record: its text and index). Targets:
#               the largest peak under 48 MiB at 49,999 files, and its growth from the first
#               size to the last at most twice what the record's own need grew by (a run holds
#               the manifest it fetched, which is that record, and the text it writes from it)
#
# Prints each size's figures as it goes, then one table, and the count of targets met and
# missed. Exits 1 when a contestant does not store or see every file.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/loopback_https.sh
source bench/measure.sh
build="${1:-build/default}"
rounds="${2:-3}"
which_sizes="${3:-all}"
case "$which_sizes" in
    all) sizes=("1000 500000000" "10000 2000000000" "49999 6000000000") ;;
    small) sizes=("1000 500000000") ;;
    *) echo "scale: the third argument is all or small" >&2; exit 2 ;;
esac
bench="$PWD/$build/bench/patch_bench"
driver="$PWD/$build/src/tools/ombrelune-headless"
for program in "$bench" "$driver"; do
    [ -x "$program" ] || { echo "scale: build $program first (cmake --build --preset default)" >&2; exit 1; }
done
for tool in nginx curl openssl stat du xargs python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "scale: $tool is not installed (scripts/setup)" >&2; exit 1; }
done

make_loopback_work

free_kib="$(df -Pk "$work" | awk 'NR == 2 {print $4}')"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); free disk at start: $((free_kib / 1048576)) GiB"
echo "cores: $(taskset -pc $$ | sed 's/.*: //')"

# Scale the sets down alike when the largest would not fit.
largest_bytes="$(for size in "${sizes[@]}"; do echo "${size#* }"; done | sort -g | tail -1)"
usable=$(((free_kib - 8 * 1048576) * 1024))
scale_down=1
if [ $((3 * largest_bytes)) -gt "$usable" ]; then
    [ "$usable" -gt $((3 * 50000000)) ] || { echo "scale: not enough free disk" >&2; exit 1; }
    scale_down="$(calc "$usable / (3 * $largest_bytes)")"
    echo "NOTE: not enough free disk for the full sets: every set's bytes scaled by $scale_down"
fi

make_loopback_ca "$work"
ca="$work/ca.pem"
site="$work/site"
mkdir -p "$site"
start_loopback_nginx "$work" "$site" || exit 1
origin="https://127.0.0.1:$loopback_port"

# Stored files are named by their hash; the list has one "path hash" line per file.
# (mawk's %d stops at 2^31: sums of bytes are printed with %.0f.)
tally() { find "$1" -maxdepth 1 -type f -printf '%s\n' | awk '{n++; s+=$1} END {printf "%d %.0f", n, s}'; }
peak_kib() { awk '{print $2}' "$work/times-$1" | sort -g | tail -1; }
field() { sed -n "s/\(.* \)*$1=\([0-9.]*\).*/\2/p" "$work/last-$2"; }

results="$work/results"
: >"$results"

measure_size() {
    local files="$1" bytes
    bytes="$(awk -v b="$2" -v s="$scale_down" 'BEGIN {printf "%.0f", b * s}')"
    rm -rf "$site" "$work"/times-*
    printf '\nset of %d files: ' "$files"
    "$bench" generate "$site" "$files:$bytes"
    local expected
    expected="$(awk '{print $2}' "$site/list.txt" | sort -u | wc -l) $(find "$site/game" -type f -printf '%s\n' | awk '{s+=$1} END {printf "%.0f", s}')"
    local distinct total
    read -r distinct total <<<"$expected"
    awk -v o="$origin" -v d="$work/out-curl" '{printf "url = \"%s/%s?h=%s\"\noutput = \"%s/%s\"\n", o, $1, substr($2, 1, 16), d, $2}' \
        "$site/list.txt" >"$work/curl.cfg"
    local store="$work/store"
    awk -v d="$store/f" '!seen[$2]++ {print d "/" $2}' "$site/list.txt" >"$work/stored-paths"
    head -1 "$work/stored-paths" >"$work/one-path"

    check() {
        local got
        got="$(tally "$2")"
        [ "$got" = "$expected" ] || { echo "scale: $1 stored $got (files bytes), expected $expected" >&2; exit 1; }
    }
    run_patch() { measure patch "$store" "$bench" run "$origin" "$ca" "$store"; }
    run_curl() {
        measure curl "$work/out-curl" curl --parallel --parallel-max 6 --http1.1 --cacert "$ca" \
            --fail --silent --show-error --no-progress-meter --config "$work/curl.cfg"
        check curl "$work/out-curl"
        rm -rf "$work/out-curl"
    }
    run_no_change() {
        measure no-change - "$bench" run "$origin" "$ca" "$store"
        field seconds no-change >>"$work/calls-no-change"
    }
    run_look() { measure look - xargs -a "$work/stored-paths" stat -c %s --; }
    run_look_one() { measure look-one - xargs -a "$work/one-path" stat -c %s --; }
    run_fetch() {
        curl --silent --show-error --fail --http1.1 --cacert "$ca" -o /dev/null -w '%{time_total}\n' \
            "$origin/app/manifest.json" >>"$work/calls-fetch"
    }
    run_repair() {
        measure repair - "$bench" run "$origin" "$ca" "$store" repair
        grep -q ' repaired=0$' "$work/last-repair" || { echo "scale: the repair pass deleted files" >&2; exit 1; }
    }
    run_openssl() { measure openssl - xargs -a "$work/stored-paths" openssl dgst -sha256 --; }
    run_disk() {
        measure disk - "$bench" disk "$store"
        [ "$(field bytes disk)" = "$total" ] || { echo "scale: patch_disk said $(field bytes disk), expected $total" >&2; exit 1; }
        field seconds disk >>"$work/calls-disk"
    }
    run_du() { measure du - du -sb "$store/f"; }
    run_du_empty() { measure du-empty - du -sb "$work/empty"; }
    run_clear() {
        rm -rf "$work/copy" && cp -al "$store" "$work/copy" && sync
        measure clear - "$bench" clear "$work/copy"
        field seconds clear >>"$work/calls-clear"
        [ -z "$(ls -A "$work/copy/f")" ] || { echo "scale: patch_clear left files" >&2; exit 1; }
    }
    run_rm() {
        rm -rf "$work/copy" && cp -al "$store" "$work/copy" && sync
        measure rm - rm -rf "$work/copy"
    }
    run_rm_empty() { rm -rf "$work/copy" && mkdir "$work/copy" && measure rm-empty - rm -rf "$work/copy"; }
    mkdir -p "$work/empty"

    # Warm-up, untimed: the site into the page cache, and one run of each downloader.
    find "$site" -type f -exec cat {} + >/dev/null
    run_patch
    check patch "$store/f"
    run_curl
    rm -f "$work"/times-*
    local order
    for round in $(seq "$rounds"); do
        if [ $((round % 2)) -eq 1 ]; then order="run_patch run_curl"; else order="run_curl run_patch"; fi
        for contestant in $order; do "$contestant"; done
        check patch "$store/f"
    done

    # Over the store the last download made. One unmeasured round first.
    xargs -a "$work/stored-paths" cat >/dev/null
    local pairs=("run_no_change run_look run_look_one run_fetch" "run_repair run_openssl" "run_disk run_du run_du_empty"
        "run_clear run_rm run_rm_empty")
    for pair in "${pairs[@]}"; do
        for contestant in $pair; do "$contestant"; done
    done
    rm -f "$work"/times-{no-change,look,look-one,repair,openssl,disk,du,du-empty,clear,rm,rm-empty} "$work"/calls-*
    for round in $(seq "$rounds"); do
        for pair in "${pairs[@]}"; do
            # shellcheck disable=SC2086
            set -- $pair
            if [ $((round % 2)) -eq 0 ]; then set -- "${@:2}" "$1"; fi
            for contestant in "$@"; do "$contestant"; done
        done
    done
    check patch "$store/f"
    [ "$(grep -c . "$work/last-openssl")" -eq "$distinct" ] || { echo "scale: openssl did not hash every file" >&2; exit 1; }

    # Start-up with the record this run wrote; the stored files are not needed to start.
    local home="$work/home-record/local/com.ombrelune.desktop/game"
    rm -rf "$work/home-record" "$work/home-empty"
    mkdir -p "$home/f" "$work/home-empty"
    cp "$store/installed.json" "$home/"
    python3 bench/first_answer.py "$driver" $((5 * rounds)) empty="$work/home-empty" \
        record="$work/home-record" >"$work/start"
    local record_bytes record_need
    record_bytes="$(stat -c %s "$store/installed.json")"
    "$bench" record "$store" >"$work/last-record"
    record_need="$(field resident_bytes record)"
    [ "$(field files record)" = "$files" ] || { echo "scale: the install record did not load" >&2; exit 1; }

    w() { column_median "$1" 1; }
    c() { column_median "$1" 3; }
    local disk_call clear_call
    disk_call="$(median <"$work/calls-disk")"
    clear_call="$(median <"$work/calls-clear")"
    # One line per size for the table: name=value pairs.
    {
        echo -n "files=$files bytes=$total record_bytes=$record_bytes record_need=$record_need"
        echo -n " patch=$(w patch) curl=$(w curl) patch_cpu=$(c patch) curl_cpu=$(c curl) openssl=$(w openssl) openssl_cpu=$(c openssl)"
        echo -n " no_change=$(median <"$work/calls-no-change") look=$(calc "$(w look) - $(w look-one)") fetch=$(median <"$work/calls-fetch") repair=$(w repair)"
        echo -n " disk=$disk_call du=$(calc "$(w du) - $(w du-empty)") clear=$clear_call rm=$(calc "$(w rm) - $(w rm-empty)")"
        awk '{printf " start_%s=%s peak_start_%s=%s", $1, $2, $1, $4}' "$work/start"
        echo " peak_patch=$(peak_kib patch) peak_no_change=$(peak_kib no-change) peak_repair=$(peak_kib repair) peak_disk=$(peak_kib disk) peak_clear=$(peak_kib clear)"
    } >>"$results"

    echo "  medians of $rounds rounds, wall s (CPU s), peak RSS MiB:"
    for name in patch curl no-change look look-one repair openssl disk du du-empty clear rm rm-empty; do
        printf '    %-10s %9.4f (%.3f)  %6.1f\n' "$name" "$(w "$name")" "$(c "$name")" "$(calc "$(peak_kib "$name") / 1024")"
    done
    printf '    calls alone: no-change patch run %.4f s, patch_disk %.4f s, patch_clear %.4f s\n' \
        "$(median <"$work/calls-no-change")" "$disk_call" "$clear_call"
    printf '    the manifest over a new connection, curl alone: %.4f s\n' "$(median <"$work/calls-fetch")"
    printf '    install record %d bytes; held in memory, %.1f MiB\n' "$record_bytes" "$(calc "$record_need / 1048576")"
    awk '{printf "    start-up, %s home: %.1f ms median, %.1f ms fastest, peak %.1f MiB\n", $1, $2 * 1000, $3 * 1000, $4 / 1024}' "$work/start"
    rm -rf "$store" "$work/copy" "$work/out-curl"
}

for size in "${sizes[@]}"; do
    # shellcheck disable=SC2086  # "FILES BYTES": two arguments
    measure_size ${size}
done
rm -rf "$site"

echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
# The table, the targets and their count, from the measurements above.
awk '
function v(key) { return value[NR_ROW, key] }
{
    rows = NR
    for (i = 1; i <= NF; i++) { split($i, kv, "="); value[NR, kv[1]] = kv[2] }
}
function judge(ok) { if (ok) met++; else missed++; return ok ? " " : "!" }
function mib(kib) { return kib / 1024 }
# The largest peak of the program'"'"'s runs at a size, KiB.
function peak_of(row,   p, n, runs, i) {
    n = split("peak_patch peak_no_change peak_repair peak_disk peak_clear peak_start_record", runs, " ")
    p = 0
    for (i = 1; i <= n; i++) if (value[row, runs[i]] > p) p = value[row, runs[i]]
    return p
}
END {
    printf "%7s %6s | %-7s %-7s %-7s %-7s %-7s %-7s %-8s | %8s %7s %8s %7s | %6s %8s %8s\n", \
        "files", "GB", "patch/", "CPU/", "nochg/", "repair/", "disk/", "clear/", "start", \
        "patch", "patch", "repair", "repair", "peak", "record", "record"
    printf "%7s %6s | %-7s %-7s %-7s %-7s %-7s %-7s %-8s | %8s %7s %8s %7s | %6s %8s %8s\n", \
        "", "", "curl", "c+ossl", "look", "openssl", "du", "rm -rf", "+ms", \
        "us/file", "s/GB", "us/file", "s/GB", "MiB", "MB", "MiB"
    printf "%7s %6s | %-7s %-7s %-7s %-7s %-7s %-7s %-8s | %8s %7s %8s %7s | %6s %8s %8s\n", \
        "", "", "<=1.0", "<=1.0", "<=2.0", "<=0.6", "<=1.5", "<=1.5", "<=10", "", "", "", "", "", "", "need"
    for (r = 1; r <= rows; r++) {
        NR_ROW = r
        gb = v("bytes") / 1e9
        d = v("patch") / v("curl")
        cpu = v("patch_cpu") / (v("curl_cpu") + v("openssl_cpu"))
        nc = v("no_change") / v("look")
        rp = v("repair") / v("openssl")
        dk = v("disk") / v("du")
        cl = v("clear") / v("rm")
        st = (v("start_record") - v("start_empty")) * 1000
        need[r] = v("record_need") / 1024
        printf "%7d %6.2f | %5.2f%s %5.2f%s %5.2f%s %5.2f%s %5.2f%s %5.2f%s %6.1f%s | %8.1f %7.3f %8.1f %7.3f | %6.1f %8.2f %8.1f\n", \
            v("files"), gb, d, judge(d <= 1.0), cpu, judge(cpu <= 1.0), nc, judge(nc <= 2.0), \
            rp, judge(rp <= 0.6), dk, judge(dk <= 1.5), cl, judge(cl <= 1.5), st, judge(st <= 10), \
            v("patch") / v("files") * 1e6, v("patch") / gb, v("repair") / v("files") * 1e6, v("repair") / gb, \
            mib(peak_of(r)), v("record_bytes") / 1e6, mib(need[r])
    }
    print "no change against what it cannot skip, curl fetching the manifest over a new connection plus the look (not a target):"
    for (r = 1; r <= rows; r++) {
        NR_ROW = r
        printf "  %6d files: %.2f (the run %.1f ms, the fetch %.1f ms, the look %.1f ms)\n", v("files"), \
            v("no_change") / (v("fetch") + v("look")), v("no_change") * 1000, v("fetch") * 1000, v("look") * 1000
    }
    # Memory: at the largest size, and its growth against the record'"'"'s own.
    last = rows
    at_largest = value[last, "files"] >= 49999
    largest_ok = peak_of(last) < 48 * 1024
    if (at_largest) judge(largest_ok)
    if (rows > 1) {
        grew = peak_of(last) - peak_of(1)
        allowed = 2 * (need[last] - need[1])
        growth_ok = grew <= allowed
        judge(growth_ok)
        printf "peak memory grew %.1f MiB from %d to %d files (%.0f bytes a file); the install record'"'"'s own need grew %.1f MiB (%.0f bytes a file), target <= 2 x%s\n", \
            mib(grew), value[1, "files"], value[last, "files"], grew * 1024 / (value[last, "files"] - value[1, "files"]), \
            mib(need[last] - need[1]), (need[last] - need[1]) * 1024 / (value[last, "files"] - value[1, "files"]), \
            growth_ok ? "" : " (missed)"
    }
    printf "peak memory at %d files %.1f MiB, target < 48 MiB at 49,999 files%s\n", value[last, "files"], \
        mib(peak_of(last)), at_largest ? (largest_ok ? "" : " (missed)") : " (not judged: fewer files)"
    print "! marks a missed target"
    printf "%d met, %d missed\n", met, missed
}' "$results"
