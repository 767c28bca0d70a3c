# shellcheck shell=bash disable=SC2034  # the site_ variables are for the scripts that source this
# Sourced by the scripts that run the desktop program against the demo site in a window session
# (scripts/demo, tests/e2e/gtk_window_test.sh): the site itself, what the demo pages report to it,
# the commands they poll it for, and the window manager and screenshots of an X session.
#
#   site_start STATE PORT CERT KEY  serves the site from STATE (nginx over HTTPS on
#                                   127.0.0.1:PORT, see serve) and returns once it answers;
#                                   sets site_url, site_log (its access log) and site_www
#   site_stop                       stops it (nothing when it was never started)
#   site_log_has REGEX              whether a line of the access log matches
#   site_report KIND                the value of the last report of KIND, decoded
#   site_wait_report SECONDS KIND   until the pages have reported KIND
#   site_send_command CMD ARGS      has the page run CMD with ARGS (JSON); sets site_sent
#   site_await_answer SECONDS       the page's answer to the last command in site_answer (empty
#                                   when none came before the deadline)
#   site_wait_text SECONDS SELECTOR TEXT    until the element SELECTOR of the page shows TEXT
#   site_wait_match SECONDS SELECTOR REGEX  until what it shows matches REGEX (both say what it
#                                   showed last when they give up)
#   session_start STATE             a home and runtime folder of its own under STATE, and openbox
#   session_stop                    stops openbox
#   screenshot FILE                 the whole screen as a PNG
#   wait_for SECONDS COMMAND...     retries COMMAND every 0.2 s until it succeeds or the deadline
#
# Every wait gives up after its deadline and returns 1; nothing here measures time.

site_tool="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/serve"
site_dir=""
site_url=""
site_log=""
site_www=""
site_seq=0
site_sent=""
site_answer=""
site_shown=""
session_wm_pid=""

wait_for() {
    local rounds=$(($1 * 5))
    shift
    for _ in $(seq 1 "$rounds"); do
        if "$@"; then return 0; fi
        sleep 0.2
    done
    return 1
}

site_start() {
    site_dir="$1"
    site_url="https://127.0.0.1:$2"
    site_log="$1/access.log"
    site_www="$1/www"
    if ! "$site_tool" start "$1" "$2" "$3" "$4"; then
        echo "the demo site does not start:" >&2
        cat "$1/error.log" >&2
        return 1
    fi
}

site_stop() {
    if [ -n "$site_dir" ]; then "$site_tool" stop "$site_dir"; fi
}

site_log_has() { grep -qE "$1" "$site_log" 2>/dev/null; }

site_report() {
    local line text
    line="$(grep -E "^GET /report\?kind=$1&value=" "$site_log" | tail -n 1)" || true
    line="${line#*&value=}"
    # The pages send the value as a query parameter: '+' for spaces, %XX for the rest.
    text="${line%% *}"
    text="${text//+/ }"
    printf '%b' "${text//%/\\x}"
}

site_wait_report() { wait_for "$1" site_log_has "^GET /report\?kind=$2&"; }

site_send_command() {
    site_seq=$((site_seq + 1))
    site_sent="$1 $2"
    # Written aside and renamed, so that a page polling meanwhile never reads half of it.
    printf '{"seq":%d,"cmd":"%s","args":%s}\n' "$site_seq" "$1" "$2" \
        >"$site_www/e2e/command.json.tmp"
    mv "$site_www/e2e/command.json.tmp" "$site_www/e2e/command.json"
}

site_await_answer() {
    site_answer=""
    site_wait_report "$1" "answer-$site_seq" || return 1
    site_answer="$(site_report "answer-$site_seq")"
}

# What the element SELECTOR of the page shows, in site_shown.
site_read_text() {
    site_send_command eval-text "{\"selector\":\"$1\"}"
    site_await_answer 10 || return 1
    site_shown="$(sed -E 's/^\{"ok":"(.*)"\}$/\1/' <<<"$site_answer")"
}
site_text_is() { site_read_text "$1" && [ "$site_shown" = "$2" ]; }
site_text_matches() { site_read_text "$1" && [[ "$site_shown" =~ $2 ]]; }
site_wait_text() {
    wait_for "$1" site_text_is "$2" "$3" || { echo "     $2 shows: $site_shown" >&2; return 1; }
}
site_wait_match() {
    wait_for "$1" site_text_matches "$2" "$3" || { echo "     $2 shows: $site_shown" >&2; return 1; }
}

session_start() {
    mkdir -p "$1/home" "$1/run"
    chmod 700 "$1/run"
    # The program's settings, data and web view state stay under STATE, never in the user's own
    # folders; the accessibility bus and compositing are not there under Xvfb.
    export HOME="$1/home" XDG_RUNTIME_DIR="$1/run" WEBKIT_DISABLE_COMPOSITING_MODE=1
    unset XDG_CONFIG_HOME XDG_DATA_HOME
    export NO_AT_BRIDGE=1 GDK_BACKEND=x11
    openbox --sm-disable >/dev/null 2>&1 &
    session_wm_pid=$!
    sleep 1
}

session_stop() {
    if [ -n "$session_wm_pid" ]; then kill "$session_wm_pid" 2>/dev/null || true; fi
    session_wm_pid=""
}

screenshot() { import -window root "$1" 2>/dev/null; }
