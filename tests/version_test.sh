#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# version_test.sh SOURCE_DIR PROJECT_VERSION
#
# One version everywhere: project(VERSION), the top of debian/changelog and
# the newest entry of NEWS.md are the same, NEWS.md has an entry for each
# version of debian/changelog, in the same order and with its date, the
# newest names every tool, and every manual page says the version.
set -eu
test_name=version_test
. "$(dirname "$0")/fail_skip.sh"
src=$1 version=$2
news=$src/NEWS.md changelog=$src/debian/changelog
[ -f "$news" ] || fail "no NEWS.md"

# "VERSION DATE" a line, newest first: NEWS.md's "## 0.1.0 (2026-12-24)",
# and the changelog's entries with the dates of their trailer lines.
sed -n 's/^## \([^ ]*\) (\([0-9-]*\))$/\1 \2/p' "$news" > "${TMPDIR:-/tmp}/news.$$"
trap 'rm -f "${TMPDIR:-/tmp}/news.$$" "${TMPDIR:-/tmp}/changelog.$$"' EXIT
awk '/^[^ ]/ { split($2, v, /[()]/); entry = v[2] }
     /^ -- / { sub(/.*>  /, ""); print entry " " $0 }' "$changelog" |
    while read -r v day; do echo "$v $(date -u -d "$day" +%Y-%m-%d)"; done > "${TMPDIR:-/tmp}/changelog.$$"
[ -s "${TMPDIR:-/tmp}/news.$$" ] || fail "NEWS.md has no entry of the form '## VERSION (YYYY-MM-DD)'"
[ -s "${TMPDIR:-/tmp}/changelog.$$" ] || fail "debian/changelog has no entry"

top=$(sed -n '1s/ .*//p' "${TMPDIR:-/tmp}/news.$$")
[ "$top" = "$version" ] || fail "NEWS.md's newest entry is $top, the project $version"
top=$(sed -n '1s/ .*//p' "${TMPDIR:-/tmp}/changelog.$$")
[ "$top" = "$version" ] || fail "debian/changelog has $top, the project $version"
cmp -s "${TMPDIR:-/tmp}/news.$$" "${TMPDIR:-/tmp}/changelog.$$" ||
    fail "NEWS.md's entries and dates are not debian/changelog's:
$(diff "${TMPDIR:-/tmp}/news.$$" "${TMPDIR:-/tmp}/changelog.$$")"

# The newest entry says what each tool does, by name.
entry=$(awk '/^## / { n++ } n == 1' "$news")
for tool in morvane morvane-once morvane-preview morvane-survey quarnparse; do
    printf '%s\n' "$entry" | grep -q "\`$tool[\` ]" || fail "NEWS.md's $version entry does not name $tool"
done

for page in "$src"/man/*.[0-9]; do
    grep -q "^\.TH .* \"morvane $version\" " "$page" || fail "$(basename "$page") does not say morvane $version"
done
echo "version_test: $version in CMakeLists.txt, debian/changelog, NEWS.md and the manual pages"
