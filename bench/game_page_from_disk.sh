#!/usr/bin/env bash
# The demo game page in the desktop program's window, its files from the installed copy against
# the same page with every file from the demo site over loopback HTTPS, under Xvfb:
#   bench/game_page_from_disk.sh [ROUNDS]     (default 9 rounds; builds what it needs in
#                                             build/default)
# The demo site (tools/demo-site: nginx over HTTPS on 127.0.0.1 at the demo build's port) serves
# the game page /jogo/, which loads a few hundred piece images, sounds and data blocks and
# reports how many arrived whole and the time of its mark "all pieces loaded" from
# performance.now(): milliseconds since the navigation to the page started. It then sets up a
# player for each sound and notes when they have all decoded their sound (the media pipeline's
# work, the same wherever the bytes came from; printed beside, not the target). The game is
# installed once into a temporary home by the program itself (a patch run asked for by the
# launcher page). Then each round starts ombrelune-demo afresh, lets it reach the launcher page
# and sends it to /jogo/, once with local serving on (the game's files from the installed copy)
# and once with OMBRELUNE_DEMO_LOCAL_FILES=off (the demo build's switch: no request is moved to
# the installed copy, everything comes from the site), each round in the other order, after one
# unmeasured round of each. The page's document is a file of the game like the others: from the
# installed copy with local serving on, from the site with it off.
#
# The whole run is made twice: with the pieces as PNG images, as a game's sprites are (the
# target), then with the same pieces as SVG documents (OMBRELUNE_DEMO_PIECES=svg), each of which
# the web view lays out and draws as a page of its own on its main thread, whichever way the
# bytes came: that work hides most of what local serving saves, and the figure is printed beside.
#
# A round counts only if the page saw every piece arrive whole; with local serving on, no game
# file (the document, its scripts and style sheet, every image, sound and data block) may reach
# nginx (its access log is read), and with it off every one must. Anything else
# stops the run with a message. Prints the medians, every figure and the ratio
# disk / loopback of the medians (target: at most 0.70), and beside it the ratio within each
# round. Beside the marks it prints how long the web process's main thread was on the processor
# from the navigation to the mark (sampled every 5 ms from /proc): a figure close to the mark
# means the page's own work on that thread, not the delivery of its files, sets the pace.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --in-session ]; then
    rounds="${1:-9}"
    cmake --preset default >/dev/null
    cmake --build --preset default --target ombrelune_demo >/dev/null
    build="$PWD/build/default"
    port="$(sed -n 's/^OMBRELUNE_DEMO_SITE_PORT:[A-Z]*=//p' "$build/CMakeCache.txt")"
    if curl -sk -o /dev/null --max-time 2 "https://127.0.0.1:$port/" 2>/dev/null; then
        echo "game_page_from_disk: something already answers on 127.0.0.1:$port" >&2
        exit 1
    fi
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" --in-session "$build" "$port" "$rounds" \
        "$work"
    exit
fi

build="$2"; port="$3"; rounds="$4"; work="$5"
program="$build/src/ombrelune-demo"
# shellcheck source=SCRIPTDIR/../tools/demo-site/session.sh
source tools/demo-site/session.sh

app_pid=""
cleanup() {
    if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
    site_stop
    session_stop
}
trap cleanup EXIT

die() {
    echo "game_page_from_disk: $*" >&2
    echo "--- program log (last lines)" >&2
    tail -n 20 "$work/program.log" >&2 || true
    exit 1
}

session_start "$work"
site_origin="https://127.0.0.1:$port"
# The game's files as the page asks for them, its own document ("/jogo/") included.
game_files='^GET /(jogo/ |jogo/(img|sons|dados)/|src/|assets/)'

# The lines of the site's access log after line $mark.
log_since() { tail -n +"$((mark + 1))" "$site_log"; }
since_has() { log_since | grep -qE "$1"; }
# await_since SECONDS REGEX: blocks until a line after $mark matches, following the log rather
# than polling it, so that the harness takes no processor time from the page being measured.
await_since() {
    { timeout "$1" tail -n +"$((mark + 1))" -f "$site_log" || true; } | grep -m 1 -qE "$2"
}
# The decoded value of the last report of KIND since $mark.
report_since() {
    local text
    text="$(log_since | grep -E "^GET /report\?kind=$1&value=" | tail -n 1)" || true
    text="${text#*&value=}"
    text="${text%% *}"
    text="${text//+/ }"
    printf '%b' "${text//%/\\x}"
}
# start_program MODE: ombrelune-demo with local serving MODE (on, off), at its launcher page.
# Each start has the web view's cache as the install left it: the site forbids storing its
# files, but the web view notes which files a page loaded and, once it has seen them twice,
# fetches them ahead from the network when the page is visited again, past the program's
# answers from the installed copy. Rounds of the other mode would thus add network loads to
# a round from disk (and fail the access-log check below).
start_program() {
    rm -f "$site_www/e2e/command.json"  # a new page must not run the last round's command
    rm -rf "$HOME/.local/share/com.ombrelune.desktop/webview-cache"
    mark=$(wc -l <"$site_log")
    OMBRELUNE_DEMO_LOCAL_FILES="$1" "$program" >>"$work/program.log" 2>&1 &
    app_pid=$!
    wait_for 60 since_has '^GET /report\?kind=loaded&' || die "the launcher page did not load"
}
# ask CMD ARGS SECONDS: the launcher or game page runs CMD; its answer in $answer.
ask() {
    site_send_command "$1" "$2"
    wait_for "$3" since_has "^GET /report\?kind=answer-$site_seq&" || die "no answer to $1"
    answer="$(report_since "answer-$site_seq")"
}
stop_program() {
    site_send_command "plugin:window|close" '{}'
    if ! wait_for 20 bash -c "! kill -0 $app_pid 2>/dev/null"; then kill "$app_pid" 2>/dev/null || true; fi
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
    sleep 1  # the web view's helper processes end after their UI process
}

# sample_web_threads FILE: until killed, every 5 ms a line "<wall clock s> <pid> <ns on CPU>"
# for the main thread of each web process of the program, with shell builtins alone so that
# the sampling itself takes next to no processor time.
sample_web_threads() {
    local pids pid cpu rest wait_fd
    pids=$(ps --ppid "$app_pid" -o pid=,comm= | awk '$2 == "WebKitWebProces" {print $1}')
    exec {wait_fd}<> <(:)
    while :; do
        for pid in $pids; do
            read -r cpu rest <"/proc/$pid/task/$pid/schedstat" 2>/dev/null &&
                echo "$EPOCHREALTIME $pid $cpu"
        done
        read -r -t 0.005 -u "$wait_fd" rest || true
    done >"$1"
}
# web_thread_busy SAMPLES ORIGIN MS: milliseconds the web processes' main threads were on the
# processor from ORIGIN (epoch ms) to ORIGIN + MS, read between the samples around each end.
web_thread_busy() {
    awk -v from="$(awk -v o="$2" 'BEGIN {printf "%.6f", o / 1000}')" \
        -v to="$(awk -v o="$2" -v m="$3" 'BEGIN {printf "%.6f", (o + m) / 1000}')" '
        function at(pid, t,   i, n, share) {
            n = count[pid]
            if (t <= time[pid, 1]) return cpu[pid, 1]
            for (i = 2; i <= n; i++)
                if (time[pid, i] >= t) {
                    share = (t - time[pid, i - 1]) / (time[pid, i] - time[pid, i - 1])
                    return cpu[pid, i - 1] + (cpu[pid, i] - cpu[pid, i - 1]) * share
                }
            return cpu[pid, n]
        }
        { n = ++count[$2]; time[$2, n] = $1; cpu[$2, n] = $3 }
        END { for (pid in count) busy += at(pid, to) - at(pid, from); printf "%.0f\n", busy / 1e6 }
    ' "$1"
}

# round MODE: one load of the game page, its figures appended to $results/MODE*.
round() {
    local mode="$1" game ms origin fetched sampler
    start_program "$mode"
    sample_web_threads "$work/samples" &
    sampler=$!
    site_send_command eval-navigate "{\"url\":\"$site_origin/jogo/\"}"
    await_since 120 '^GET /report\?kind=game&' || die "the game page did not report ($mode)"
    kill "$sampler"; wait "$sampler" 2>/dev/null || true
    game="$(report_since game)"
    ms="$(sed -n 's/.*"ms":\([0-9.]*\).*/\1/p' <<<"$game")"
    origin="$(sed -n 's/.*"origin":\([0-9.]*\).*/\1/p' <<<"$game")"
    stop_program
    for kind in images blocks sound-bytes sounds; do
        grep -qE "\"$kind\":\"([0-9]+)/\\1\"" <<<"$game" || die "not every piece arrived ($mode): $game"
    done
    [ -n "$ms" ] || die "the game page gave no mark ($mode): $game"
    # Distinct addresses: the launcher page shows a few piece images of its own.
    fetched=$(log_since | { grep -E "$game_files" || true; } | cut -d' ' -f2 | sort -u | wc -l)
    if [ "$mode" = on ] && [ "$fetched" -ne 0 ]; then
        log_since | grep -E "$game_files" | head -n 5 >&2
        die "local serving on, yet $fetched game files came from the site"
    fi
    if [ "$mode" = off ] && [ "$fetched" -ne "$expected_files" ]; then
        die "local serving off, yet the site saw $fetched of the $expected_files game files"
    fi
    echo "$ms" >>"$results/$mode"
    web_thread_busy "$work/samples" "$origin" "$ms" >>"$results/$mode.busy"
    echo "$game" >>"$results/$mode.stages"
}

median() { sort -n "$1" | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# measure PIECES: the site with piece images of that kind (png, svg), the game installed by the
# program, then the rounds; prints the figures.
measure() {
    local pieces="$1" on off mode line name
    site_stop
    OMBRELUNE_DEMO_PIECES="$pieces" site_start "$work/site-$pieces" "$port" \
        "$build/demo-site/cert.pem" "$build/demo-site/key.pem" || die "the demo site does not start"
    # What /jogo/ loads of the manifest: not the files of the other installed page, /jogo/origem/.
    expected_files=$(grep -oE '"(jogo/index\.html|jogo/(img|sons|dados)/|src/|assets/)[^"]*":\[' \
        "$site_www/app/manifest.json" | grep -vc origem)
    results="$work/$pieces"
    mkdir -p "$results"

    # The game, installed by the program.
    start_program on
    ask patch_start '{}' 300
    [ "$answer" = '{"ok":null}' ] || die "the patch run failed: $answer"
    stop_program

    round on; round off
    : >"$results/on"; : >"$results/off"; : >"$results/on.stages"; : >"$results/off.stages"
    : >"$results/on.busy"; : >"$results/off.busy"
    for r in $(seq 1 "$rounds"); do
        if [ $((r % 2)) -eq 1 ]; then round on; round off; else round off; round on; fi
    done

    on="$(median "$results/on")"; off="$(median "$results/off")"
    echo
    echo "the game page: $(grep -o '"jogo/img/' "$site_www/jogo/dados/indice.json" | wc -l)" \
        "$pieces images, $(grep -o '"jogo/sons/' "$site_www/jogo/dados/indice.json" | wc -l) sounds," \
        "$(grep -o '"jogo/dados/bloco-' "$site_www/jogo/dados/indice.json" | wc -l) data blocks;" \
        "$expected_files game files"
    printf '%-34s %12s   %s\n' "navigation to all pieces loaded" "median (ms)" "all rounds (ms)"
    printf '%-34s %12s   %s\n' "from disk (local serving on)" "$on" "$(tr '\n' ' ' <"$results/on")"
    printf '%-34s %12s   %s\n' "loopback HTTPS (local serving off)" "$off" \
        "$(tr '\n' ' ' <"$results/off")"
    # Where the time goes: when each stage of the page ended (medians).
    for mode in on off; do
        line="stages ($mode), ms since navigation start:"
        for name in index images blocks sound-bytes sounds; do
            line+=" $name $(stage "$mode" "$name")"
        done
        echo "$line"
    done
    # Whether the page's own work bounds the load: the web process's main thread, which runs the
    # page, handles every piece as it arrives and decodes the images.
    for mode in on off; do
        echo "web process main thread on the processor, navigation to mark ($mode): median" \
            "$(median "$results/$mode.busy") ms, all: $(tr '\n' ' ' <"$results/$mode.busy")"
    done
    local aim="target <= 0.70"
    [ "$pieces" = png ] || aim="beside the target"
    awk -v a="$on" -v b="$off" -v aim="$aim" \
        'BEGIN {printf "ratio disk / loopback (medians): %.2f (%s)\n", a / b, aim}'
    # The same ratio round by round: the two loads of a round ran back to back, so each ratio is
    # taken at one speed of this shared machine, whose speed drifts over a run.
    paste "$results/on" "$results/off" | awk '{print $1 / $2}' >"$work/pairs"
    echo "ratio within each round: median $(median "$work/pairs" | xargs printf '%.2f'), all:" \
        "$(sort -n "$work/pairs" | xargs printf '%.2f ')"
    awk -v a="$(stage on sounds)" -v b="$(stage off sounds)" \
        'BEGIN {printf "with every sound decoded as well (medians %s / %s ms): %.2f\n", a, b, a / b}'
}
stage() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" "$results/$1.stages" >"$work/stage"; median "$work/stage"; }

echo "rounds: $rounds of each kind of piece (alternating, after one unmeasured round of each)," \
    "Xvfb 1920x1080x24"
measure png
measure svg
echo
echo "load: $(uptime)"
