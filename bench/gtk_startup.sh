#!/usr/bin/env bash
# Start-up of the desktop program beside a minimal WebKitGTK window, under Xvfb:
#   bench/gtk_startup.sh [ROUNDS]        (default 9 rounds; builds what it needs in build/default)
# Both show the same entry page (the carried pages: the program from its embedded copy, the
# minimal window from shell/ under the same custom scheme) in a frameless 1366x768 window with the
# same background. gtk_paint_probe starts each one and measures, the same way for both, the time
# from the start of the process until the window's picture shows the page (its text and logo),
# then ends it and reads the UI process's peak resident memory. The program starts twice per
# round: with an empty home, and with a home holding a large install (an install record of 49,999
# files, made by make_install_record.py, which the program loads at start). It starts a third
# time with an empty home and OMBRELUNE_DEMO_LOCAL_FILES=off, the demo build's switch that leaves
# out the loopback proxy (no credential, listener, certificate and key for the game site, nor the
# web view's proxy settings) and changes nothing else at start: the side-by-side figure for the
# proxy's share of the start. The four alternate, each round in another order, after one
# unmeasured start of each; the script prints the medians, the ratio of the program with an
# empty home to the minimal window (target: at most 1.2), what the proxy adds to the start
# (target: nothing beyond the rounds' spread) and what the large install adds.
#
# The program is the demo build with no demo site running, so nothing leaves the machine: its
# entry page shows and keeps retrying the site, as the minimal window's copy of it does.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-9}"

cmake --preset default >/dev/null
cmake --build --preset default --target ombrelune_demo gtk_minimal_window gtk_paint_probe >/dev/null
build="$PWD/build/default"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
python3 bench/make_install_record.py "$work/large-home/.local/share/com.ombrelune.desktop/game" \
    "https://127.0.0.1/jogo/index.html"

# shellcheck disable=SC2016
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 \
    NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
    set -euo pipefail
    build="$1"; shell="$2"; rounds="$3"; out="$4"
    probe() {  # probe NAME: one start, appended to $out/NAME
        local line
        case "$1" in
            ombrelune) line="$("$build/bench/gtk_paint_probe" Ombrelune 400 60 "$build/src/ombrelune-demo")" ;;
            large) line="$(HOME="$out/large-home" "$build/bench/gtk_paint_probe" Ombrelune 400 60 "$build/src/ombrelune-demo")" ;;
            noproxy) line="$(OMBRELUNE_DEMO_LOCAL_FILES=off "$build/bench/gtk_paint_probe" Ombrelune 400 60 "$build/src/ombrelune-demo")" ;;
            minimal) line="$("$build/bench/gtk_paint_probe" Ombrelune 400 60 "$build/bench/gtk_minimal_window" "$shell")" ;;
        esac
        echo "$line" >>"$out/$1"
        sleep 1  # the web view'"'"'s helper processes end after their UI process
    }
    probe ombrelune; probe minimal; probe large; probe noproxy
    : >"$out/ombrelune"; : >"$out/minimal"; : >"$out/large"; : >"$out/noproxy"
    for round in $(seq 1 "$rounds"); do
        case $((round % 4)) in
            1) probe ombrelune; probe noproxy; probe minimal; probe large ;;
            2) probe noproxy; probe minimal; probe large; probe ombrelune ;;
            3) probe minimal; probe large; probe ombrelune; probe noproxy ;;
            0) probe large; probe ombrelune; probe noproxy; probe minimal ;;
        esac
    done' startup "$build" "$PWD/shell" "$rounds" "$work"

median() {  # median FILE KEY
    sed -n "s/.*$2=\([0-9.]*\).*/\1/p" "$1" | sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
echo "rounds: $rounds (alternating), Xvfb 1920x1080x24, WEBKIT_DISABLE_COMPOSITING_MODE=1"
printf '%-22s %14s %16s   %s\n' "" "paint (ms)" "peak RSS (MiB)" "all paint times (ms)"
for name in ombrelune noproxy minimal large; do
    paint="$(median "$work/$name" paint_ms)"
    rss="$(median "$work/$name" peak_rss_kb)"
    all="$(sed -n 's/.*paint_ms=\([0-9.]*\).*/\1/p' "$work/$name" | tr '\n' ' ')"
    case "$name" in
        ombrelune) label="ombrelune-demo" ;;
        noproxy) label="ombrelune-demo, no proxy" ;;
        minimal) label="minimal WebKitGTK" ;;
        large) label="ombrelune-demo, large" ;;
    esac
    printf '%-22s %14s %16s   %s\n' "$label" "$paint" "$(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}')" "$all"
done
awk -v a="$(median "$work/ombrelune" paint_ms)" -v b="$(median "$work/minimal" paint_ms)" \
    'BEGIN {printf "ratio ombrelune / minimal (median paint): %.2f (target <= 1.20)\n", a / b}'
awk -v a="$(median "$work/ombrelune" paint_ms)" -v b="$(median "$work/noproxy" paint_ms)" \
    'BEGIN {printf "added by the proxy (median paint): %+.1f ms; with / without %.2f\n", a - b, a / b}'
awk -v a="$(median "$work/large" paint_ms)" -v b="$(median "$work/ombrelune" paint_ms)" \
    -v c="$(median "$work/minimal" paint_ms)" \
    'BEGIN {printf "added by the large install (median paint): %+.1f ms; large / minimal %.2f\n", a - b, a / c}'
echo "load: $(uptime)"
