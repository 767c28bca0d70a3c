#!/usr/bin/env bash
# End-to-end test of the desktop program in a real window: runs ombrelune-demo under an X server
# with openbox against the demo site (tools/demo-site), and follows what the demo pages report
# back to the site: the window, a patch run, the game page loading its files from the installed
# copy, a second copy and the close. Screenshots of the entry page, the launcher page during the
# patch and the game page go to SHOTS. Run it under xvfb-run:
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
# send_command CMD ARGS_JSON: has the page run CMD (the demo pages poll for it).
send_command() {
    seq_number=$((seq_number + 1))
    printf '{"seq":%d,"cmd":"%s","args":%s}\n' "$seq_number" "$1" "$2" >"$state/site/www/e2e/command.json.tmp"
    mv "$state/site/www/e2e/command.json.tmp" "$state/site/www/e2e/command.json"
    sent="$1 $2"
}
# await_answer SECONDS: sets $answer to the page's report of the last command's answer.
await_answer() {
    answer=""
    if wait_for "$1" log_has "^GET /report\?kind=answer-$seq_number&"; then
        answer="$(report "answer-$seq_number")"
    fi
    echo "     $sent -> $answer"
}
# command CMD ARGS_JSON: both of the above.
command() { send_command "$1" "$2"; await_answer 30; }
# The program's top-level window, as the X server lists it.
window_id() { xwininfo -root -tree 2>/dev/null | awk '/"Ombrelune": \(/ {print $1; exit}'; }
window_exists() { [ -n "$(window_id)" ]; }
net_state() { xprop -id "$(window_id)" _NET_WM_STATE 2>/dev/null; }
has_state() { net_state | grep -q "$1"; }
lacks_state() { ! net_state | grep -q "$1"; }
inner_size() { xwininfo -id "$(window_id)" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
size_is() { [ "$(inner_size)" = "$1" ]; }
# The window's position on the screen as the X server has it: "X,Y" of its top-left corner.
position() { xwininfo -id "$(window_id)" 2>/dev/null | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4} END {print x "," y}'; }
position_is() { [ "$(position)" = "$1" ]; }
shot() { import -window root "$shots/$1.png" 2>/dev/null && echo "     screenshot $shots/$1.png"; }

cleanup() {
    [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null
    "$site_tool" stop "$state/site"
    [ -s "$state/local/nginx.pid" ] && kill "$(cat "$state/local/nginx.pid")" 2>/dev/null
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
check "set_settings centres the resized window" wait_for 10 position_is 448,220
command set_settings '{"settings":{"mode":"maximized","size":"1024x640","zoom":1.0}}'
check "set_settings maximises the window" wait_for 10 has_state _NET_WM_STATE_MAXIMIZED
command set_settings '{"settings":{"mode":"windowed","size":"1366x768","zoom":1.0}}'
check "set_settings restores the window" wait_for 10 lacks_state _NET_WM_STATE_MAXIMIZED
# Leaving the maximised state is the window manager's to finish: the size and the centring
# apply once it has, and the window is where the window system says it is.
check "set_settings gives the restored window its size" wait_for 10 size_is 1366x768
check "set_settings centres the restored window" wait_for 10 position_is 277,156
echo "     restored at $(position), $(inner_size)"

command eval-open '{"url":"https://127.0.0.1:'"$port"'/app/baixar/"}'
check "window.open opens nothing" test "$answer" = '{"ok":"null"}'
command eval-navigate '{"url":"https://unlisted.example/"}'
sleep 2
command app_info '{}'
check "a navigation to an unlisted host stays put" grep -q '"ok":{' <<<"$answer"

# The http form of the local asset origin: many resolvers send *.localhost to loopback, so a
# server there stands in for whatever may answer. Neither a page of it nor a request to it may
# come from a navigation: on this port only the custom-scheme form is the program's own.
local_ports=(18480)
if [ "$(id -u)" -eq 0 ]; then local_ports=(80 18480); else echo "     (port 80 needs root: the form without a port is not tried)"; fi
mkdir -p "$state/local/www" "$state/local/temp"
cat >"$state/local/www/x.html" <<PAGE
<!doctype html><meta charset="utf-8"><title>x</title>
<script>
(async () => {
  const site = 'https://127.0.0.1:$port';
  let result;
  try { result = { ok: await window.__OMBRELUNE__.invoke('plugin:app|name') }; }
  catch (error) { result = { err: String(error) }; }
  const query = new URLSearchParams({ kind: 'local-http', value: JSON.stringify(result) });
  await fetch(site + '/report?' + query, { mode: 'no-cors' }).catch(() => {});
  location.href = site + '/app/';
})();
</script>
PAGE
{
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    echo "worker_processes 1; pid $state/local/nginx.pid; error_log $state/local/error.log warn;"
    echo "events { worker_connections 64; }"
    echo "http { log_format plain '\$request_method \$request_uri \$status';"
    echo "  access_log $state/local/access.log plain; client_body_temp_path $state/local/temp/body;"
    echo "  proxy_temp_path $state/local/temp/proxy; fastcgi_temp_path $state/local/temp/fastcgi;"
    echo "  uwsgi_temp_path $state/local/temp/uwsgi; scgi_temp_path $state/local/temp/scgi;"
    echo "  server {"
    for local_port in "${local_ports[@]}"; do echo "    listen 127.0.0.1:$local_port;"; done
    echo "    root $state/local/www; } }"
} >"$state/local/nginx.conf"
nginx -c "$state/local/nginx.conf" -p "$state/local" -e "$state/local/error.log" 2>>"$state/local/error.log"
for local_port in "${local_ports[@]}"; do
    check "the stand-in server answers on port $local_port" \
        wait_for 10 curl -sf -o /dev/null "http://127.0.0.1:$local_port/x.html"
done
: >"$state/local/access.log"
for local_port in "${local_ports[@]}"; do
    address="http://ombrelune.localhost/x.html"
    [ "$local_port" != 80 ] && address="http://ombrelune.localhost:$local_port/x.html"
    command eval-navigate "{\"url\":\"$address\"}"
    sleep 3
    command app_info '{}'
    check "the window stays on its page after a navigation to $address" grep -q '"ok":{' <<<"$answer"
done
check "nothing of the http form is loaded from the network" test ! -s "$state/local/access.log"
check "no page of the http form reaches the program's interface" bash -c '! grep -q "kind=local-http" "$1"' - "$state/site/access.log"

# The shell's own navigations (here the guard's, to its carried notice page and back to the
# entry page) name their target at once, while the page that is leaving still runs until the
# next one arrives. A call it makes then is its own: the site page never gets what a carried
# page may call. A stand-in for a memory editor brings the notice up for a few seconds.
send_command eval-keep-calling '{"cmd":"plugin:app|name","ms":9000}'
sleep 1
mark=$(wc -l <"$state/site/access.log")
bash -c 'exec -a scanmem sleep 5' &
tool_pid=$!
wait "$tool_pid"
check "the window goes back to the launcher page after the notice" \
    wait_for 60 bash -c 'tail -n +"$(($2 + 1))" "$1" | grep -q "^GET /report?kind=loaded&"' \
    - "$state/site/access.log" "$mark"
check "a site page leaving for a carried page gets nothing of a carried page's" \
    bash -c '! grep -q "kind=kept-calling-ok" "$1"' - "$state/site/access.log"
command app_info '{}'
check "the launcher page calls again once the window shows it" grep -q '"ok":{' <<<"$answer"

# A patch run, held to 1 MiB/s so that the launcher page shows it under way for a few seconds.
command patch_limit '{"mb":1}'
check "patch_limit answers" test "$answer" = '{"ok":null}'
send_command patch_start '{}'
check "the launcher page sees the files downloading" \
    wait_for 30 log_has "^GET /report\?kind=patch-downloading&"
sleep 1.5
shot launcher-patch
await_answer 60
check "patch_start answers once the run is done" test "$answer" = '{"ok":null}'
check "the page saw the run end ready" wait_for 10 log_has "^GET /report\?kind=patch-ready&"
ready="$(report patch-ready)"
echo "     at ready: $ready"
check "the page saw several game-patch events" grep -qE '"events":([3-9]|[1-9][0-9]+),' <<<"$ready"

# The game page: its document comes from the site, every file it loads from the installed copy.
# The site forbids caching, so a file the web view took from the network would be in the log.
manifest="$state/site/www/app/manifest.json"
index="$state/site/www/jogo/dados/indice.json"
images=$(grep -o '"jogo/img/[^"]*"' "$index" | wc -l)
sounds=$(grep -o '"jogo/sons/[^"]*"' "$index" | wc -l)
blocks=$(grep -o '"jogo/dados/bloco-[^"]*"' "$index" | wc -l)
# One stored file damaged on disk: the program finds it out when the page asks for it, deletes
# it, and fetches that one file from the site in its place.
damaged="jogo/img/peca-7.svg"
damaged_hash="$(grep -o "\"$damaged\":\[[0-9]*,\"[0-9a-f]*\"" "$manifest" | sed 's/.*,"\([0-9a-f]*\)"/\1/')"
stored="$HOME/.local/share/com.ombrelune.desktop/game/f/$damaged_hash"
check "the patch stored the game's files" test -s "$stored"
printf 'X' | dd of="$stored" bs=1 seek=10 conv=notrunc status=none
mark=$(wc -l <"$state/site/access.log")
command eval-navigate '{"url":"https://127.0.0.1:'"$port"'/jogo/"}'
check "the game page reports what it loaded" wait_for 60 log_has "^GET /report\?kind=game&"
game="$(report game)"
echo "     game: $game"
check "every piece image arrived" grep -q "\"images\":\"$images/$images\"" <<<"$game"
check "every data block arrived whole" grep -q "\"blocks\":\"$blocks/$blocks\"" <<<"$game"
check "every sound arrived" grep -q "\"sounds\":\"$sounds/$sounds\"" <<<"$game"
check "the installed style sheet applies" grep -q '"style":"rgb(16, 15, 24)"' <<<"$game"
after="$(tail -n +"$((mark + 1))" "$state/site/access.log")"
check "the game page itself comes from the site" grep -q "^GET /jogo/ 200" <<<"$after"
check "the damaged file is fetched from the site, once" \
    test "$(grep -c "^GET /$damaged 200" <<<"$after")" -eq 1
check "the damaged file is deleted" test ! -e "$stored"
check "none of the other game files comes from the site after the patch" \
    bash -c '! grep -v "^GET /$2 " <<<"$1" | grep -E "^GET /(jogo/(img|sons|dados)/|src/|assets/)"' \
    - "$after" "$damaged"
check "the manifest lists what the game page loaded" \
    test "$(grep -o '"jogo/img/' "$manifest" | wc -l)" -eq "$images"
sleep 1
shot game-page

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
