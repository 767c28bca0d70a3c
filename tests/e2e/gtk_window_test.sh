#!/usr/bin/env bash
# End-to-end test of the desktop program in a real window: runs ombrelune-demo under an X server
# with openbox against the demo site (tools/demo-site), and follows what the demo pages report
# back to the site: the window, a patch run, the game page loading its files from the installed
# copy, a second copy and the close; the patch run is driven through the launcher page's own
# controls. Screenshots of the entry page, the launcher page before and during the patch and the
# game page go to SHOTS. Run it under xvfb-run:
#   xvfb-run -a -s "-screen 0 1920x1080x24" gtk_window_test.sh PROGRAM CERT KEY PORT STATE SHOTS [RELEASE]
# With RELEASE (a .deb), the site's release feed offers it and the test ends with the update
# installed as far as the hand-off to the system's package installer, for which a stand-in on
# PATH notes what it was given, instead of closing the window.
# Each wait gives up after a generous deadline; nothing here measures time.
# shellcheck disable=SC2016  # the checks' bash -c '...' scripts expand "$1" in the child shell
set -uo pipefail

program="$1"; cert="$2"; key="$3"; port="$4"; state="$5"; shots="$6"; release="${7:-}"
# shellcheck source=SCRIPTDIR/../../tools/demo-site/session.sh
source "$(dirname "$0")/../../tools/demo-site/session.sh"

rm -rf "$state"
mkdir -p "$state" "$shots"

failures=0
check() {  # check DESCRIPTION COMMAND...
    local description="$1"; shift
    if "$@"; then echo "ok   $description"; else echo "FAIL $description"; failures=$((failures + 1)); fi
}
# await_answer SECONDS: the page's answer to the last command in $site_answer, shown in the log.
await_answer() {
    site_await_answer "$1"
    echo "     $site_sent -> $site_answer"
}
# command CMD ARGS_JSON: has the page run CMD and waits for its answer.
command() { site_send_command "$1" "$2"; await_answer 30; }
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
shot() { screenshot "$shots/$1.png" && echo "     screenshot $shots/$1.png"; }

cleanup() {
    [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null
    site_stop
    [ -s "$state/local/nginx.pid" ] && kill "$(cat "$state/local/nginx.pid")" 2>/dev/null
    session_stop
}
trap cleanup EXIT

session_start "$state"

# The stand-in for pkexec: notes its arguments and keeps a copy of the package it was given.
mkdir -p "$state/bin"
cat >"$state/bin/pkexec" <<'STANDIN'
#!/bin/sh
cp "$4" "$(dirname "$0")/handed.deb"
echo "$*" >>"$(dirname "$0")/handoff.log"
STANDIN
chmod +x "$state/bin/pkexec"
export PATH="$state/bin:$PATH"
if [ -n "$release" ]; then export OMBRELUNE_DEMO_RELEASE="$release"; fi

# The program starts before the site is up: the entry page shows its "no answer" notice, then
# retries by itself once the site answers.
"$program" >"$state/program.log" 2>&1 &
app_pid=$!
check "the window appears" wait_for 60 window_exists
sleep 3
shot entry-page
check "the window is 1366x768 and frameless" size_is 1366x768
# The game gets two data blocks large enough to be streamed from disk.
if ! OMBRELUNE_DEMO_LARGE_BLOCKS=1 site_start "$state/site" "$port" "$cert" "$key" 2>&1; then
    echo "FAIL the demo site does not start"; exit 1
fi

check "the entry page moves on to /app/" wait_for 60 site_log_has "^GET /app/ 200"
check "the launcher page reports the interface" site_wait_report 30 loaded
loaded="$(site_report loaded)"
echo "     loaded: $loaded"
check "the interface names the demo site" grep -q "\"site\":\"https://127.0.0.1:$port\"" <<<"$loaded"
check "app_info answered" grep -q '"info":{' <<<"$loaded"
# The taskbar groups the window under the desktop entry com.ombrelune.desktop.desktop by its
# class, and shows the icon the window carries.
wm_class="$(xprop -id "$(window_id)" WM_CLASS 2>/dev/null)"
echo "     $wm_class"
check "the window's class is the desktop entry's" \
    test "$wm_class" = 'WM_CLASS(STRING) = "com.ombrelune.desktop", "com.ombrelune.desktop"'
icons="$(xprop -id "$(window_id)" -notype _NET_WM_ICON 2>/dev/null | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')"
echo "     _NET_WM_ICON: $icons"
check "the window carries its icon from 16 to 128 px" \
    test "$icons" = "Icon (16 x 16) Icon (32 x 32) Icon (48 x 48) Icon (64 x 64) Icon (128 x 128) "
check "the launcher page shows the install button" site_wait_text 15 '#main' Instalar
sleep 1
shot launcher-page
# The site's test page puts a frame of its own site on itself.
command eval-navigate '{"url":"https://127.0.0.1:'"$port"'/app/teste/"}'
site_wait_report 15 frame
check "a frame reaches neither the interface nor the message handler" \
    test "$(site_report frame)" = '"undefined/undefined"'

command toggle_fullscreen '{}'
check "toggle_fullscreen answers true" test "$site_answer" = '{"ok":true}'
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
check "window.open opens nothing" test "$site_answer" = '{"ok":"null"}'
command eval-navigate '{"url":"https://unlisted.example/"}'
sleep 2
command app_info '{}'
check "a navigation to an unlisted host stays put" grep -q '"ok":{' <<<"$site_answer"

# The http form of the local asset origin: many resolvers send *.localhost to loopback, so a
# server there stands in for whatever may answer. Neither a page of it nor a request to it may
# come from a navigation: on this port only the custom-scheme form is the program's own.
local_ports=(18480)
if [ "$(id -u)" -eq 0 ]; then local_ports=(80 18480); else echo "     (port 80 needs root: the form without a port is not tried)"; fi
mkdir -p "$state/local/www" "$state/local/temp"
echo probe >"$state/local/www/probe.txt"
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
# shellcheck disable=SC2094  # nginx appends to the log it is given, as its standard error does
nginx -c "$state/local/nginx.conf" -p "$state/local" -e "$state/local/error.log" 2>>"$state/local/error.log"
for local_port in "${local_ports[@]}"; do
    check "the stand-in server answers on port $local_port" \
        wait_for 10 curl -sf -o /dev/null "http://127.0.0.1:$local_port/probe.txt"
done
: >"$state/local/access.log"
for local_port in "${local_ports[@]}"; do
    address="http://ombrelune.localhost/x.html"
    [ "$local_port" != 80 ] && address="http://ombrelune.localhost:$local_port/x.html"
    command eval-navigate "{\"url\":\"$address\"}"
    sleep 3
    command app_info '{}'
    check "the window stays on its page after a navigation to $address" grep -q '"ok":{' <<<"$site_answer"
done
# The probes above ask for probe.txt only, so that nginx writing their log lines late (it logs
# after answering, and this machine may be busy) cannot pass for a request of the window's.
check "nothing of the http form is loaded from the network" \
    bash -c '! grep -v "^GET /probe.txt " "$1" | grep -q .' - "$state/local/access.log"
check "no page of the http form reaches the program's interface" bash -c '! grep -q "kind=local-http" "$1"' - "$site_log"

# The shell's own navigations (here the guard's, to its carried notice page and back to the
# entry page) name their target at once, while the page that is leaving still runs until the
# next one arrives. A call it makes then is its own: the site page never gets what a carried
# page may call. A stand-in for a memory editor brings the notice up for a few seconds.
site_send_command eval-keep-calling '{"cmd":"plugin:app|name","ms":9000}'
sleep 1
mark=$(wc -l <"$site_log")
bash -c 'exec -a scanmem sleep 5' &
tool_pid=$!
wait "$tool_pid"
check "the window goes back to the launcher page after the notice" \
    wait_for 60 bash -c 'tail -n +"$(($2 + 1))" "$1" | grep -q "^GET /report?kind=loaded&"' \
    - "$site_log" "$mark"
check "a site page leaving for a carried page gets nothing of a carried page's" \
    bash -c '! grep -q "kind=kept-calling-ok" "$1"' - "$site_log"
command app_info '{}'
check "the launcher page calls again once the window shows it" grep -q '"ok":{' <<<"$site_answer"

# A patch run driven through the launcher page as a player would, held to 1 MB/s so that the
# page shows it under way for a few seconds.
command eval-choose '{"selector":"#limit","value":"1"}'
check "the launcher sets the download limit" site_wait_text 10 '#files-note' "Download limitado a 1 MB/s."
check "the main button offers the install" site_wait_text 10 '#main' Instalar
command eval-click '{"selector":"#main"}'
check "the launcher page sees the files downloading" site_wait_report 30 patch-downloading
sleep 1.5
shot launcher-patch
check "the launcher shows files, bytes, speed and time left" \
    site_wait_match 10 '#detail' '^[0-9]+ de [0-9]+ arquivos · [0-9,]+ [KM]?B de [0-9,]+ MB · ([0-9,]+ [KM]?B/s · faltam [0-9]+ (s|min)|calculando o tempo…)$'
check "the page saw the run end ready" site_wait_report 60 patch-ready
ready="$(site_report patch-ready)"
echo "     at ready: $ready"
check "the page saw several game-patch events" grep -qE '"events":([3-9]|[1-9][0-9]+),' <<<"$ready"
check "the main button offers to play" site_wait_text 10 '#main' Jogar
check "the launcher says the game is ready" site_wait_text 10 '#status' "Pronto para jogar."
check "the launcher shows the disk use" site_wait_match 10 '#disk' '^[0-9]+,[0-9] MB$'
# The game page: its document comes from the site, every file it loads from the installed copy.
# The site forbids caching, so a file the web view took from the network would be in the log.
manifest="$site_www/app/manifest.json"
index="$site_www/jogo/dados/indice.json"
images=$(grep -o '"jogo/img/[^"]*"' "$index" | wc -l)
sounds=$(grep -o '"jogo/sons/[^"]*"' "$index" | wc -l)
blocks=$(grep -o '"jogo/dados/bloco-[^"]*"' "$index" | wc -l)
# Two stored files damaged on disk, a small one and a streamed block (checked before its first
# byte goes out): the program finds it out when the page asks for them, deletes them, and fetches
# those files from the site in their place. The other streamed block comes from disk.
damaged_files=(jogo/img/peca-7.png jogo/dados/bloco-grande-1.bin)
stored_files=()
for damaged in "${damaged_files[@]}"; do
    damaged_hash="$(grep -o "\"$damaged\":\[[0-9]*,\"[0-9a-f]*\"" "$manifest" | sed 's/.*,"\([0-9a-f]*\)"/\1/')"
    stored="$HOME/.local/share/com.ombrelune.desktop/game/f/$damaged_hash"
    check "the patch stored $damaged" test -s "$stored"
    printf 'X' | dd of="$stored" bs=1 seek=10 conv=notrunc status=none
    stored_files+=("$stored")
done
mark=$(wc -l <"$site_log")
site_send_command eval-click '{"selector":"#main"}'
check "the game page reports what it loaded" site_wait_report 60 game
game="$(site_report game)"
echo "     game: $game"
check "every piece image arrived" grep -q "\"images\":\"$images/$images\"" <<<"$game"
check "every data block arrived whole" grep -q "\"blocks\":\"$blocks/$blocks\"" <<<"$game"
check "every sound arrived" grep -q "\"sounds\":\"$sounds/$sounds\"" <<<"$game"
check "the installed style sheet applies" grep -q '"style":"rgb(16, 15, 24)"' <<<"$game"
after="$(tail -n +"$((mark + 1))" "$site_log")"
check "the game page itself comes from disk" bash -c '! grep -q "^GET /jogo/ " <<<"$1"' _ "$after"
for i in "${!damaged_files[@]}"; do
    check "the damaged ${damaged_files[$i]} is fetched from the site, once" \
        test "$(grep -c "^GET /${damaged_files[$i]} 200" <<<"$after")" -eq 1
    check "the damaged ${damaged_files[$i]} is deleted" test ! -e "${stored_files[$i]}"
done
check "none of the other game files comes from the site after the patch" \
    bash -c '! grep -vE "^GET /($2|$3) " <<<"$1" | grep -E "^GET /(jogo/(img|sons|dados)/|src/|assets/)"' \
    - "$after" "${damaged_files[@]}"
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

if [ -n "$release" ]; then
    command app_update_check '{}'
    check "the feed offers the release" grep -q '"ok":{"available":true,' <<<"$site_answer"
    site_send_command app_update_install '{}'
    wait_for 60 bash -c "! kill -0 $app_pid 2>/dev/null"
    wait "$app_pid"
    status=$?
    app_pid=""
    check "the update ends the program with 0" test "$status" -eq 0
    check "the package is handed to pkexec" wait_for 10 test -s "$state/bin/handoff.log"
    echo "     pkexec $(cat "$state/bin/handoff.log" 2>/dev/null)"
    check "pkexec is asked to install it with apt-get" \
        grep -qE '^apt-get install -y /.*/ombrelune-setup\.deb$' "$state/bin/handoff.log"
    check "what is handed over is the release package" cmp -s "$state/bin/handed.deb" "$release"
    check "the site saw the feed and the package asked for" \
        site_log_has '^GET /app/update/ombrelune_[0-9.]*_amd64\.deb 200'
else
    command "plugin:window|close" '{}'
    wait_for 30 bash -c "! kill -0 $app_pid 2>/dev/null"
    wait "$app_pid"
    status=$?
    app_pid=""
    check "closing the window ends the program with 0" test "$status" -eq 0
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed; program log:"
    cat "$state/program.log"
    exit 1
fi
echo "all checks passed"
