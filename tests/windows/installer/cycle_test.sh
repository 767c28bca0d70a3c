#!/bin/bash
# The installer's whole cycle in a fresh Wine prefix, with the program's own update code:
#   1. install version N silently: files, shortcuts, installed-programs entry, the runtime's
#      bootstrapper run from beside the setup file; again over itself once the runtime is
#      registered, without the bootstrapper;
#   2. a forged installer offered by the feed is refused and nothing is started;
#   3. an update whose file replacement fails (the program's file held open) leaves N whole and
#      runnable, and starts it again;
#   4. the update to N+1 (built here, signed with a throw-away Authenticode CA and a test update
#      key; its feed made by ombrelune-pack feed): the headless driver checks, downloads, verifies
#      and starts it, the installer replaces the program and starts the new one with the driver's
#      arguments;
#   5. silent uninstall: the program, shortcuts and entry are gone, game files and settings stay.
# Run by CTest under with-xvfb (the dialogs need a display); arguments in CMakeLists.txt.
set -euo pipefail
work="$1" version="$2" setup="$3" next_version="$4" next_program="$5" loader="$6" icon="$7"
strip="$8" make_installer="$9" driver="${10}" pack="${11}" helper="${12}"

export WINEPREFIX="$work/prefix" WINEDEBUG=-all HOME="$work/home"
# No Mono or Gecko prompts, and no menu entries in the desktop of the machine running the test.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# For a step that the rest cannot do without.
die() {
    echo "FAIL: $*" >&2
    exit 1
}
expect_eq() { # WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

server_pid=""
hold_pid=""
cleanup() {
    exec 9>&-
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
    wait 2>/dev/null || true
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work/home" "$work/site/app/update" "$work/site/dl" "$work/keys" "$work/release"
cd "$work"
start=$(date +%s)

# A fresh prefix; its server and system programs started with every stream on /dev/null, so
# that they do not hold this script's output open (see cmake/wine-run).
mkdir -p "$WINEPREFIX"
wineserver -p120 </dev/null >/dev/null 2>&1 || true
"$wine" wineboot -i </dev/null >/dev/null 2>&1
win() { "$wine" "$@" 2>>"$work/wine-errors.log"; }
# shellcheck disable=SC1003  # '\\' is tr's escape for one backslash, not a quote
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
user="$(id -un)"
program_folder="C:\\users\\$user\\AppData\\Local\\Programs\\Ombrelune"
unix_users="$WINEPREFIX/drive_c/users/$user"
unix_program_folder="$unix_users/AppData/Local/Programs/Ombrelune"
entry='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.ombrelune.desktop'
registry_value() { # NAME: the entry's value, empty when there is none
    win reg query "$entry" /v "$1" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
installed_version() { win "$helper" version "$program_folder\\$1" | tr -d '\r'; }

# --- A code-signing certificate from a throw-away CA.
keys="$work/keys"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Cycle CA" \
    -keyout "$keys/ca.key" -out "$keys/ca.pem" 2>/dev/null
issue() { # NAME EXTENSIONS
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
        -keyout "$keys/$1.key" -out "$keys/$1.csr" 2>/dev/null
    printf '%s\n' "$2" >"$keys/$1.ext"
    openssl x509 -req -in "$keys/$1.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" \
        -CAcreateserial -days 2 -extfile "$keys/$1.ext" -out "$keys/$1.pem" 2>/dev/null
}
issue signer "keyUsage=digitalSignature
extendedKeyUsage=codeSigning"
export OMBRELUNE_SIGNING_PASSWORD="cycle-$RANDOM$RANDOM"
openssl pkcs12 -export -inkey "$keys/signer.key" -in "$keys/signer.pem" -certfile "$keys/ca.pem" \
    -passout env:OMBRELUNE_SIGNING_PASSWORD -out "$keys/signer.p12"
minisign -G -W -p "$keys/update.pub" -s "$keys/update.key" >/dev/null
update_key="$(base64 -w0 "$keys/update.pub")"

# --- The N+1 installer, signed, and its release: the minisign signature and the feed.
next_setup="$("$make_installer" "$next_version" "$next_program" "$loader" "$icon" "$work/site/dl" \
    "$strip" "$keys/signer.p12")"
unset OMBRELUNE_SIGNING_PASSWORD
next_name="$(basename "$next_setup")"
expect_eq "N+1 setup file name" "Ombrelune_${next_version}_x64-setup.exe" "$next_name"
osslsigncode verify -CAfile "$keys/ca.pem" -in "$next_setup" >"$work/verify.log" 2>&1 ||
    fail "the N+1 setup file's signature does not verify: $(tail -3 "$work/verify.log")"
if osslsigncode verify -CAfile "$keys/ca.pem" -in "$setup" >/dev/null 2>&1; then
    fail "the build's setup file is signed, yet no certificate was set"
fi
sign_release() { # FILE VERSION
    minisign -S -s "$keys/update.key" -m "$1" \
        -t "timestamp:$(date +%s)	file:$(basename "$1")	version:$2" >/dev/null
}
sign_release "$next_setup" "$next_version"
# The same file altered after signing, offered under its signature.
cp "$next_setup" "$work/site/dl/forged-setup.exe"
printf 'tampered' >>"$work/site/dl/forged-setup.exe"
cp "$next_setup.minisig" "$work/site/dl/forged-setup.exe.minisig"

# --- The site, over HTTPS on loopback, with a CA of its own.
mkfifo "$work/server.in"
"$wine" "$helper" serve "$(windows_path "$work/site")" "$(windows_path "$keys/site-ca.pem")" \
    /app/update/latest.json "/dl/$next_name" /dl/forged-setup.exe \
    <"$work/server.in" >"$work/server.out" 2>>"$work/wine-errors.log" &
server_pid=$!
exec 9>"$work/server.in"
for _ in $(seq 300); do [ -s "$work/server.out" ] && break; sleep 0.1; done
port="$(tr -d '\r\n' <"$work/server.out")"
[ -n "$port" ] || die "the test site did not start"
(cd "$work/site" && exec "$wine" "$pack" feed --version "$next_version" --notes "Cycle test" \
    --public-key "$keys/update.pub" \
    --platform windows-x86_64-nsis "https://127.0.0.1:$port/dl/$next_name" "dl/$next_name" \
    -o app/update/good.json) >"$work/feed.log" 2>&1 || fail "feed: $(cat "$work/feed.log")"
(cd "$work/site" && "$wine" "$pack" feed --version "$next_version" --public-key "$keys/update.pub" \
    --platform windows-x86_64-nsis "https://127.0.0.1:$port/dl/forged-setup.exe" \
    dl/forged-setup.exe -o app/update/forged.json) >/dev/null 2>&1 &&
    fail "the feed tool wrote a feed for a forged installer"
# The feed the tool refuses, as an attacker would serve it.
sed "s|dl/$next_name|dl/forged-setup.exe|" "$work/site/app/update/good.json" \
    >"$work/site/app/update/forged.json"
serve_feed() { cp "$work/site/app/update/$1.json" "$work/site/app/update/latest.json"; }

# The driver asks for the update as the launcher page would, and starts what it gets.
driver_home="$work/driver"
mkdir -p "$driver_home/tmp"
driver_arguments=(--home "$(windows_path "$driver_home")" --site-host 127.0.0.1 --site-port "$port"
    --ca-file "$(windows_path "$keys/site-ca.pem")" --update-pubkey "$update_key" --installers start)
run_update() { # -> the driver's output in $work/driver.out, its exit code returned
    printf '{"id":1,"call":"app_update_install"}\n' |
        win "$driver" "${driver_arguments[@]}" >"$work/driver.out"
}

# --- 1. Install N silently, with the runtime's bootstrapper beside the setup file.
cp "$setup" "$work/release/"
cp "$helper" "$work/release/MicrosoftEdgeWebview2Setup.exe"
win "$work/release/$(basename "$setup")" /S || die "silent install of N exited with $?"
expect_eq "bootstrapper arguments" "/silent /install" \
    "$(sed 's/^"[^"]*" *//' "$work/release/bootstrapper-arguments.txt" 2>/dev/null)"
for file in ombrelune.exe WebView2Loader.dll uninstall.exe; do
    [ -f "$unix_program_folder/$file" ] || fail "not installed: $file"
done
[ -f "$unix_users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Ombrelune.lnk" ] ||
    fail "no Start-menu shortcut"
[ -f "$HOME/Ombrelune.lnk" ] || [ -f "$unix_users/Desktop/Ombrelune.lnk" ] ||
    fail "no desktop shortcut"
expect_eq "installed version" "$version.0" "$(installed_version ombrelune.exe)"
expect_eq "entry name" "Ombrelune" "$(registry_value DisplayName)"
expect_eq "entry version" "$version" "$(registry_value DisplayVersion)"
expect_eq "entry publisher" "Ombrelune" "$(registry_value Publisher)"
expect_eq "entry icon" "$program_folder\\ombrelune.exe,0" "$(registry_value DisplayIcon)"
expect_eq "entry quiet uninstall" "\"$program_folder\\uninstall.exe\" /S" \
    "$(registry_value QuietUninstallString)"
size="$(registry_value EstimatedSize)"
{ [ -n "$size" ] && [ $((size)) -gt 1000 ]; } || fail "entry size '$size' is not the program's KB"
# Installed again over itself, with the runtime now registered for the user: the files are
# replaced in place and the bootstrapper is left alone.
win reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
    /v pv /d 120.0.2210.91 /f >/dev/null
rm "$work/release/bootstrapper-arguments.txt"
win "$work/release/$(basename "$setup")" /S || fail "silent install over N exited with $?"
[ -e "$work/release/bootstrapper-arguments.txt" ] && fail "bootstrapper run with the runtime there"
expect_eq "version installed over itself" "$version.0" "$(installed_version ombrelune.exe)"
# The player's game files and settings, which an uninstall keeps.
mkdir -p "$unix_users/AppData/Local/com.ombrelune.desktop/game" \
    "$unix_users/AppData/Roaming/com.ombrelune.desktop"
echo record >"$unix_users/AppData/Local/com.ombrelune.desktop/game/install.json"
echo settings >"$unix_users/AppData/Roaming/com.ombrelune.desktop/settings.json"

# --- 2. A forged installer: refused before anything is written or started.
serve_feed forged
run_update || fail "driver exited with $? after the forged update"
grep -q '"err":"The signature verification failed"' "$work/driver.out" ||
    fail "forged installer not refused: $(cat "$work/driver.out")"
grep -q '"event":"installer"' "$work/driver.out" && fail "an installer was started for the forgery"
win "$helper" running ombrelune-setup.exe && fail "a setup program runs after the forgery"
[ -z "$(ls -A "$driver_home/tmp")" ] || fail "the forgery left files: $(ls "$driver_home/tmp")"
expect_eq "version after the forgery" "$version.0" "$(installed_version ombrelune.exe)"

# --- 3. An update whose replacement fails: the program's file is held open by another process.
"$wine" "$helper" hold "$program_folder\\ombrelune.exe" >"$work/hold.out" 2>/dev/null </dev/null &
hold_pid=$!
for _ in $(seq 100); do grep -q held "$work/hold.out" && break; sleep 0.1; done
serve_feed good
run_update || fail "driver exited with $? starting the update"
grep -q '"event":"installer"' "$work/driver.out" || die "no installer started: $(cat "$work/driver.out")"
# The passive installer says that the update did not happen, then starts the old program.
win "$helper" dismiss ombrelune-setup.exe 120 >/dev/null || fail "no failure notice from the installer"
relaunched="$(win "$helper" dismiss ombrelune.exe 120)" || fail "N not started after the failure"
win "$helper" wait-gone ombrelune-setup.exe 60 || fail "the failed installer does not end"
kill "$hold_pid" 2>/dev/null || true
wait "$hold_pid" 2>/dev/null || true
hold_pid=""
expect_eq "program after the failed update" "$version.0" "$(installed_version ombrelune.exe)"
expect_eq "uninstaller after the failed update" "$version.0" "$(installed_version uninstall.exe)"
expect_eq "entry version after the failed update" "$version" "$(registry_value DisplayVersion)"
leftovers="$(find "$unix_program_folder" -maxdepth 1 \( -name '*.new' -o -name '*.old' \) -printf '%f\n' | sort)"
expect_eq "files left by the failed update" "" "$leftovers"
win "$helper" wait-gone ombrelune.exe 60 || fail "the relaunched N does not end"

# --- 4. The update to N+1.
run_update || fail "driver exited with $? starting the update"
grep -q '"event":"installer"' "$work/driver.out" || die "no installer started: $(cat "$work/driver.out")"
relaunched="$(win "$helper" dismiss ombrelune.exe 120)" || fail "N+1 not started by the installer"
win "$helper" wait-gone ombrelune-setup.exe 60 || fail "the installer does not end"
case "$relaunched" in
*"ombrelune.exe"*"--site-port $port"*"--installers start"*) ;;
*) fail "N+1 started as '$relaunched', not with the driver's arguments" ;;
esac
expect_eq "program after the update" "$next_version.0" "$(installed_version ombrelune.exe)"
expect_eq "entry version after the update" "$next_version" "$(registry_value DisplayVersion)"
for file in ombrelune.exe uninstall.exe; do
    osslsigncode verify -CAfile "$keys/ca.pem" -in "$unix_program_folder/$file" >/dev/null 2>&1 ||
        fail "the installed $file carries no signature of the test CA"
done
win "$helper" wait-gone ombrelune.exe 60 || fail "the relaunched N+1 does not end"

# --- 5. Silent uninstall. The uninstaller runs from a copy of itself and returns at once: wait
# for the program's folder to go.
win "$program_folder\\uninstall.exe" /S || fail "silent uninstall exited with $?"
for _ in $(seq 600); do [ -e "$unix_program_folder" ] || break; sleep 0.1; done
[ -e "$unix_program_folder" ] && fail "program folder still there: $(ls "$unix_program_folder")"
[ -e "$unix_users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Ombrelune.lnk" ] &&
    fail "Start-menu shortcut still there"
[ -e "$HOME/Ombrelune.lnk" ] || [ -e "$unix_users/Desktop/Ombrelune.lnk" ] &&
    fail "desktop shortcut still there"
expect_eq "entry after uninstall" "" "$(registry_value DisplayName)"
[ -f "$unix_users/AppData/Local/com.ombrelune.desktop/game/install.json" ] ||
    fail "the game files went with the program"
[ -f "$unix_users/AppData/Roaming/com.ombrelune.desktop/settings.json" ] ||
    fail "the settings went with the program"

echo "installer cycle: $(($(date +%s) - start)) s, setup file $(stat -c %s "$setup") bytes"
[ "$failures" -eq 0 ]
