#!/bin/sh
# survey_html_test.sh SURVEY SOURCE_DIR
# The survey's page, opened in headless Chromium as a person would open it:
# it names nothing to fetch, its screenshot is not blank, and the DOM that
# Chromium builds holds the summary's counts and the common findings.
set -eu
survey=$1 src=$2
fail() { echo "survey_html_test: $*" >&2; exit 1; }
skip() {
    [ -z "${MORVANE_E2E_REQUIRED:-}" ] || fail "cannot run: $*"
    echo "survey_html_test: skipped: $*"
    exit 77
}
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || skip "no chromium on PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sh "$src/tests/survey_fixtures.sh" "$work/dumps" > "$work/list"
cd "$work/dumps"
"$survey" --key=path --max-member-size=200 --from "$work/list" --html "$work/page.html" > "$work/summary.txt"
! grep -Eiq '(src|href)=|https?:|@import|url\(' "$work/page.html" || fail "the page refers to something outside it"

# Chromium will not start as root without its sandbox off; nobody else
# needs that.
flags="--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --user-data-dir=$work/profile --window-size=1200,1400"
[ "$(id -u)" -ne 0 ] || flags="$flags --no-sandbox"
# shellcheck disable=SC2086
timeout 120 "$browser" $flags --screenshot="$work/shot.png" "file://$work/page.html" >/dev/null 2>&1 ||
    fail "chromium could not take the screenshot"
# shellcheck disable=SC2086
timeout 120 "$browser" $flags --dump-dom "file://$work/page.html" > "$work/dom.html" 2>/dev/null ||
    fail "chromium could not dump the DOM"

# Not blank: many distinct pixel values in the decoded picture.
/usr/bin/python3 - "$work/shot.png" <<'PY' || fail "the screenshot is blank"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, width = 8, b"", 0
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        width = struct.unpack(">I", body[:4])[0]
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
pixels = zlib.decompress(idat)
values = len(set(pixels[i:i + 3] for i in range(0, len(pixels) - 3, 3)))
print(f"survey_html_test: screenshot {width} px wide, {values} distinct pixel values")
sys.exit(0 if values > 50 else 1)
PY

grep -q '<p id="totals">23 dumps' "$work/dom.html" || fail "the DOM lacks the total: $(grep -o '<p id="totals">[^<]*' "$work/dom.html")"
for status in "migrates 17" "nothing-to-migrate 1" "does-not-load 1" "prior-error 4"; do
    grep -q "$status" "$work/dom.html" || fail "the DOM lacks '$status'"
done
grep -q '<td>duplicate-dropped</td><td>Quality</td><td>12</td>' "$work/dom.html" ||
    fail "the DOM lacks the common finding"
[ "$(grep -c '<svg' "$work/dom.html")" -eq 3 ] || fail "the page should hold three charts"
echo "survey_html_test: the page renders, with its counts and charts"
