#!/bin/sh
# Reads a Windows program's resources back with a PE reader (wrestool and icotool, icoutils) and
# checks what the shell, the file properties and the loader take from them:
#   resources_test.sh PROGRAM.exe VERSION ICON.ico
# the version (numbers and texts from the project's version), the program icon (every size of
# ICON.ico) and the application manifest.
set -eu
program="$1"
version="$2"
icon="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}

# The version resource: VS_FIXEDFILEINFO's numbers follow its signature 0xFEEF04BD and structure
# version 1.0, file version then product version, each as two little-endian 32-bit words.
wrestool --extract --raw --type=16 "$program" >"$work/version" || fail "no version resource"
IFS=. read -r major minor patch <<END
$version
END
le16() { printf '%02x%02x' $(($1 % 256)) $(($1 / 256)); }
numbers="$(le16 "$minor")$(le16 "$major")$(le16 0)$(le16 "$patch")"
od -An -tx1 -v "$work/version" | tr -d ' \n' >"$work/version.hex"
grep -q "bd04effe00000100$numbers$numbers" "$work/version.hex" ||
    fail "file and product version are not $version.0"
# The texts are UTF-16; without the zero bytes each name runs into its value.
tr -d '\000' <"$work/version" >"$work/version.txt"
for entry in "CompanyNameOmbrelune" "FileDescriptionOmbrelune" "ProductNameOmbrelune" \
    "FileVersion$version" "ProductVersion$version"; do
    grep -a -q "$entry" "$work/version.txt" || fail "version text: no $entry"
done

# The icon: the group the shell shows, with every image of the committed icon.
wrestool --extract --type=14 "$program" --output="$work/program.ico" ||
    fail "no icon group"
icotool --list "$icon" | sed 's/--index=[0-9]* //' | sort >"$work/expected-icons"
icotool --list "$work/program.ico" 2>/dev/null | sed 's/--index=[0-9]* //' |
    sort >"$work/icons" || true
cmp -s "$work/expected-icons" "$work/icons" || {
    fail "the icon's images differ from $icon:"
    diff "$work/expected-icons" "$work/icons" >&2 || true
}
{ grep -q -- "--width=16 " "$work/icons" && grep -q -- "--width=256 " "$work/icons"; } ||
    fail "the icon lacks 16 or 256 px"

# The application manifest (resource 1 of type 24, what the loader reads).
wrestool --extract --raw --type=24 --name=1 "$program" >"$work/manifest" ||
    fail "no application manifest"
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$work/manifest" ||
    fail "the manifest asks for no common controls 6"
grep -q '>PerMonitorV2' "$work/manifest" || fail "the manifest is not per-monitor DPI aware"
grep -q '>UTF-8</activeCodePage>' "$work/manifest" || fail "the manifest sets no UTF-8 code page"

exit $status
