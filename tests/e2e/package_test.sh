#!/usr/bin/env bash
# The Linux package, installed: makes the packages from the build tree with CPack (the program's,
# and the demo build's, which is the same program with the demo site compiled in), checks what
# the program's package holds and what lintian says of it, unpacks both into a temporary root
# and runs the installed demo build through the window test against the demo site, offering the
# program's package as the update it installs as far as the hand-off. So a path that works only
# from the build tree (icons, certificates) fails here. Run it under xvfb-run:
#   xvfb-run -a -s "-screen 0 1920x1080x24" package_test.sh BUILD CERT KEY PORT STATE SHOTS
# shellcheck disable=SC2016  # the checks' bash -c '...' scripts expand "$1" in the child shell
set -uo pipefail

build="$1"; cert="$2"; key="$3"; port="$4"; state="$5"; shots="$6"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$state"
mkdir -p "$state/packages" "$state/root"

failures=0
check() {  # check DESCRIPTION COMMAND...
    local description="$1"; shift
    if "$@"; then echo "ok   $description"; else echo "FAIL $description"; failures=$((failures + 1)); fi
}

for config in CPackConfig.cmake CPackDemoConfig.cmake; do
    if ! cpack --config "$build/$config" -B "$state/packages" >"$state/cpack.log" 2>&1; then
        echo "FAIL cpack --config $config"; cat "$state/cpack.log"; exit 1
    fi
done
package="$(ls "$state"/packages/ombrelune_*_amd64.deb)"
demo="$(ls "$state"/packages/ombrelune-demo_*_amd64.deb)"
echo "     $(basename "$package"), $(basename "$demo")"

contents="$(dpkg-deb -c "$package" | awk '{print $6}')"
for path in ./usr/games/ombrelune \
    ./usr/share/applications/com.ombrelune.desktop.desktop \
    ./usr/share/metainfo/com.ombrelune.desktop.metainfo.xml \
    ./usr/share/icons/hicolor/scalable/apps/com.ombrelune.desktop.svg \
    ./usr/share/doc/ombrelune/copyright; do
    check "the package holds $path" grep -qxF "$path" <<<"$contents"
done
depends="$(dpkg-deb -f "$package" Depends)"
echo "     Depends: $depends"
check "dependencies come from what the binaries link" \
    bash -c 'grep -q "libwebkit2gtk-4.1-0" <<<"$1" && grep -q "libcurl4" <<<"$1" && grep -q "libc6" <<<"$1"' - "$depends"
if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$package" >"$state/lintian.log" 2>&1
    sed 's/^/     /' "$state/lintian.log"
    check "lintian reports no error" bash -c '! grep -q "^E: " "$1"' - "$state/lintian.log"
else
    echo "FAIL lintian is not installed (scripts/setup)"; failures=$((failures + 1))
fi

dpkg-deb -x "$package" "$state/root"
dpkg-deb -x "$demo" "$state/root"
entry="$state/root/usr/share/applications/com.ombrelune.desktop.desktop"
check "the desktop entry starts the program and is a game" \
    bash -c 'grep -qx "Exec=ombrelune" "$1" && grep -qx "Categories=Game;" "$1" && grep -qx "Icon=com.ombrelune.desktop" "$1"' - "$entry"
for size in 16 22 24 32 48 64 128 256 512; do
    icon="$state/root/usr/share/icons/hicolor/${size}x${size}/apps/com.ombrelune.desktop.png"
    check "the ${size} px icon is ${size}x${size}" test "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}"
done
check "the AppStream metadata is valid" \
    appstreamcli validate --no-net --pedantic "$state/root/usr/share/metainfo/com.ombrelune.desktop.metainfo.xml"

# The window test's game page shows whether the extension was found: without it every game file
# would come from the site.
"$here/gtk_window_test.sh" "$state/root/usr/games/ombrelune-demo" "$cert" "$key" "$port" \
    "$state/window" "$shots/installed" "$package"
window_status=$?
check "the installed program passes the window test" test "$window_status" -eq 0

if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed"
    exit 1
fi
echo "all checks passed"
