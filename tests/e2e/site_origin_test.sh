#!/usr/bin/env bash
# End-to-end test of the game site's own origin in the real window: runs ombrelune-demo under an X
# server with openbox against the demo site, installs the game with a patch run, then opens the
# page /jogo/origem/ (a module graph with a cycle and "v=" on every specifier, a worker that
# posts to the site, an audio element, a frame of a page that carries a chat widget of a listed
# outside host) and follows, from the site's access log, what came from disk and what reached
# the site. Run it under xvfb-run:
#   xvfb-run -a -s "-screen 0 1920x1080x24" site_origin_test.sh PROGRAM CERT KEY PORT STATE
# Each wait gives up after a generous deadline; nothing here measures time.
set -uo pipefail

program="$1"; cert="$2"; key="$3"; port="$4"; state="$5"
# shellcheck source=SCRIPTDIR/../../tools/demo-site/session.sh
source "$(dirname "$0")/../../tools/demo-site/session.sh"

rm -rf "$state"
mkdir -p "$state"

failures=0
check() {  # check DESCRIPTION COMMAND...
    local description="$1"; shift
    if "$@"; then echo "ok   $description"; else echo "FAIL $description"; failures=$((failures + 1)); fi
}
cleanup() {
    [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null
    site_stop
    session_stop
}
trap cleanup EXIT

session_start "$state"
# The stand-in for the browser hand-off: notes every address it is given.
mkdir -p "$state/bin"
printf '#!/bin/sh\necho "$*" >>"%s/browser.log"\n' "$state" >"$state/bin/xdg-open"
chmod +x "$state/bin/xdg-open"
export PATH="$state/bin:$PATH"

if ! site_start "$state/site" "$port" "$cert" "$key" 2>&1; then
    echo "FAIL the demo site does not start"; exit 1
fi
"$program" >"$state/program.log" 2>&1 &
app_pid=$!
check "the launcher page reports the interface" site_wait_report 60 loaded

site_send_command patch_start '{}'
site_await_answer 120
check "the patch run installs the game" test "$site_answer" = '{"ok":null}'

mark=$(wc -l <"$site_log")
site_send_command eval-navigate '{"url":"https://127.0.0.1:'"$port"'/jogo/origem/"}'
check "the page reports what it saw" site_wait_report 60 origem
seen="$(site_report origem)"
echo "     origem: $seen"
after="$(tail -n +"$((mark + 1))" "$site_log")"
absent() { ! grep -qE "$1" <<<"$after"; }

# One module map: each module of the cycle ran once, and the cycle's bindings resolved.
check "the module cycle resolves" grep -q '"cycle":"ab"' <<<"$seen"
check "each module ran once" \
    grep -q '"evaluations":{"ciclo-b":1,"ciclo-a":1,"inicio":1}' <<<"$seen"
check "the page itself comes from disk" absent "^GET /jogo/origem/ "
check "its modules and its worker come from disk" absent "^GET /src/origem/"
check "the audio element plays its sound from disk" absent "^GET /jogo/sons/"
check "the audio element loads and seeks" grep -q '"loaded":true,"seeked":true' <<<"$seen"
# The worker runs at the site's origin: its relative POST goes to the site, with the page's cookie.
check "the worker's POST reaches the site" grep -q '"worker":{"status":200}' <<<"$seen"
check "the site logs the worker's POST" grep -qx "POST /registro?de=trabalhador 200" <<<"$after"
check "the POST carries the page's cookie" \
    grep -q "^POST /registro?de=trabalhador cookie=.*jogador=ana" "$state/site/cookies.log"
# A frame's navigations reach the navigation rules: one that no user gesture started never
# opens the browser, even for a host on the outside list.
check "the frame's page (not installed) comes from the site" \
    grep -qx "GET /jogo/origem/conversa.html 200" <<<"$after"
sleep 2
check "no frame opens the browser" test ! -s "$state/browser.log"

kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
app_pid=""
if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed; program log:"
    cat "$state/program.log"
    exit 1
fi
