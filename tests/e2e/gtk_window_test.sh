#!/usr/bin/env bash
# End-to-end test of the desktop program in a real window: runs ombrelune-demo under an X server
# with openbox against the demo site (tools/demo-site), and follows what the demo launcher page
# reports back to the site. Run it under xvfb-run:
#   xvfb-run -a -s "-screen 0 1920x1080x24" gtk_window_test.sh PROGRAM CERT KEY PORT STATE SHOTS
# Each wait gives up after a generous deadline; nothing here measures time.
set -uo pipefail

program="$1"; cert="$2"; key="$3"; port="$4"; state="$5"; shots="$6"
site_tool="$(cd "$(dirname "$0")/../../tools/demo-site" && pwd)/serve"

rm -rf "$state"
mkdir -p "$state/home" "$state/run" "$shots"
chmod 700 "$state/run"
export HOME="$state/home" XDG_RUNTIME_DIR="$state/run" WEBKIT_DISABLE_COMPOSITING_MODE=1
unset XDG_CONFIG_HOME XDG_DATA_HOME
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

failures=0
check() {  # check DESCRIPTION COMMAND...
    local description="$1"; shift
    if "$@"; then echo "ok   $description"; else echo "FAIL $description"; failures=$((failures + 1)); fi
}
# wait_for SECONDS COMMAND...: retries COMMAND every 0.2 s until it succeeds or the deadline.
wait_for() {
    local rounds=$(($1 * 5)); shift
    for _ in $(seq 1 "$rounds"); do
        if "$@"; then return 0; fi
        sleep 0.2
    done
    return 1
}
log_has() { grep -qE "$1" "$state/site/access.log" 2>/dev/null; }
url_decode() { local text="${1//+/ }"; printf '%b' "${text//%/\\x}"; }
# The value of the last report of KIND, decoded.
report() {
    local line
    line="$(grep -E "^GET /report\?kind=$1&value=" "$state/site/access.log" | tail -n 1)"
    line="${line#*&value=}"
    url_decode "${line%% *}"
}
seq_number=0
# command CMD ARGS_JSON: has the launcher page run CMD; sets $answer to its report.
command() {
    seq_number=$((seq_number + 1))
    printf '{"seq":%d,"cmd":"%s","args":%s}\n' "$seq_number" "$1" "$2" >"$state/site/www/e2e/command.json.tmp"
    mv "$state/site/www/e2e/command.json.tmp" "$state/site/www/e2e/command.json"
    answer=""
    if wait_for 30 log_has "^GET /report\?kind=answer-$seq_number&"; then
        answer="$(report "answer-$seq_number")"
    fi
    echo "     $1 $2 -> $answer"
}
# The program's top-level window, as the X server lists it.
window_id() { xwininfo -root -tree 2>/dev/null | awk '/"Ombrelune": \(/ {print $1; exit}'; }
window_exists() { [ -n "$(window_id)" ]; }
net_state() { xprop -id "$(window_id)" _NET_WM_STATE 2>/dev/null; }
has_state() { net_state | grep -q "$1"; }
lacks_state() { ! net_state | grep -q "$1"; }
inner_size() { xwininfo -id "$(window_id)" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
size_is() { [ "$(inner_size)" = "$1" ]; }
shot() { import -window root "$shots/$1.png" 2>/dev/null && echo "     screenshot $shots/$1.png"; }

cleanup() {
    [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null
    "$site_tool" stop "$state/site"
    [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
}
trap cleanup EXIT

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
sleep 1

# The program starts before the site is up: the entry page shows its "no answer" notice, then
# retries by itself once the site answers.
"$program" >"$state/program.log" 2>&1 &
app_pid=$!
check "the window appears" wait_for 60 window_exists
sleep 3
shot entry-page
check "the window is 1366x768 and frameless" size_is 1366x768
if ! "$site_tool" start "$state/site" "$port" "$cert" "$key"; then
    echo "FAIL the demo site does not start"; cat "$state/site/error.log"; exit 1
fi

check "the entry page moves on to /app/" wait_for 60 log_has "^GET /app/ 200"
check "the launcher page reports the interface" wait_for 30 log_has "^GET /report\?kind=loaded&"
loaded="$(report loaded)"
echo "     loaded: $loaded"
check "the interface names the demo site" grep -q "\"site\":\"https://127.0.0.1:$port\"" <<<"$loaded"
check "app_info answered" grep -q '"info":{' <<<"$loaded"
wait_for 15 log_has "^GET /report\?kind=frame&" 
check "a frame reaches neither the interface nor the message handler" \
    test "$(report frame)" = '"undefined/undefined"'
sleep 1
shot launcher-page

command toggle_fullscreen '{}'
check "toggle_fullscreen answers true" test "$answer" = '{"ok":true}'
check "the window is full screen" wait_for 10 has_state _NET_WM_STATE_FULLSCREEN
shot fullscreen
command toggle_fullscreen '{}'
check "the window leaves full screen" wait_for 10 lacks_state _NET_WM_STATE_FULLSCREEN

command set_settings '{"settings":{"mode":"windowed","size":"1024x640","zoom":1.0}}'
check "set_settings resizes the window" wait_for 10 size_is 1024x640
command set_settings '{"settings":{"mode":"maximized","size":"1024x640","zoom":1.0}}'
check "set_settings maximises the window" wait_for 10 has_state _NET_WM_STATE_MAXIMIZED
command set_settings '{"settings":{"mode":"windowed","size":"1366x768","zoom":1.0}}'
check "set_settings restores the window" wait_for 10 lacks_state _NET_WM_STATE_MAXIMIZED

command eval-open '{"url":"https://127.0.0.1:'"$port"'/app/baixar/"}'
check "window.open opens nothing" test "$answer" = '{"ok":"null"}'
command eval-navigate '{"url":"https://unlisted.example/"}'
sleep 2
command app_info '{}'
check "a navigation to an unlisted host stays put" grep -q '"ok":{' <<<"$answer"

command "plugin:window|minimize" '{}'
check "the window minimises" wait_for 10 has_state _NET_WM_STATE_HIDDEN
"$program" >"$state/second.log" 2>&1
second=$?
check "a second copy exits with 0" test "$second" -eq 0
check "the second copy raises the first" wait_for 10 lacks_state _NET_WM_STATE_HIDDEN

command "plugin:window|close" '{}'
wait_for 30 bash -c "! kill -0 $app_pid 2>/dev/null"
wait "$app_pid"
status=$?
app_pid=""
check "closing the window ends the program with 0" test "$status" -eq 0

if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed; program log:"
    cat "$state/program.log"
    exit 1
fi
echo "all checks passed"
