#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_archive_test.sh SURVEY PREVIEW SOURCE_DIR
#
# How morvane-survey reads an archive a customer sent: each budget met by
# an archive made to meet it (budget_dumps.py) is that dump's prior-error,
# never the run's, within the memory the budgets allow; hard links that
# cost nothing; an archive inside a support case's archive; one key for
# every form of one device's dump; and a directory whose links lead deeper
# than one name of PATH_MAX bytes, as the kernel follows them.
set -eu
survey=$1 preview=$2 src=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "survey_archive_test: $*" >&2; exit 1; }
# peak_rss_kb COMMAND...: runs COMMAND and prints its peak RSS in KB; its
# exit status is COMMAND's.
peak_rss_kb() {
    python3 -c 'import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(done.returncode)' "$@"
}
# line FILE DUMP: the line of DUMP in the run FILE.
line() { jq -c --arg d "$2" 'select(.dump == $d)' "$1"; }

# A plain dump: one device's root, with a profile dropped as a duplicate.
mkdir -p "$work/SN9/etc/dynamic"
printf '[StreamProfile.S0]\nName = Quality\n[StreamProfile.S1]\nName = Quality\n[StreamProfile.S2]\nName = Night\n' \
    > "$work/SN9/etc/dynamic/streamprofile.conf"
bsdtar -C "$work/SN9" -czf "$work/SN9.tar.gz" etc
plain=$work/SN9.tar.gz

# ---- Budgets. Each archive is refused or read within them, whatever it
# holds, in at most twice the peak RSS of a plain dump plus the largest
# member (--max-member-size, 64 MiB). Not under AddressSanitizer, whose
# shadow and quarantine are most of its memory.
python3 "$src/tests/budget_dumps.py" "$work/budget"
plain_kb=$(peak_rss_kb "$survey" --jobs 1 "$plain")
if ldd "$survey" | grep -q libasan; then bound=0; else bound=$((2 * plain_kb + 65536)); fi
while read -r dump status message; do
    peak=$(peak_rss_kb "$survey" --jobs 1 --jsonl "$work/b.jsonl" "$work/budget/$dump") || fail "$dump: the survey failed"
    [ "$bound" -eq 0 ] || [ "$peak" -le "$bound" ] || fail "$dump: a peak RSS of $peak KB, over $bound KB"
    got=$(jq -r '"\(.status) \(.error.message // .output)"' "$work/b.jsonl")
    case $got in
    "$status $message"*) ;;
    *) fail "$dump: '$got', not '$status $message...'" ;;
    esac
done <<'EOF'
links.tar.gz migrates [S0]
deep-link.tar.gz prior-error over its budget of path length (4096): reached 80026 at 'd/d/d/d
million.tar.xz prior-error over its budget of members indexed (200000): reached 200001
zeros.tar.zst prior-error over its budget of bytes decompressed (4294967296): reached
EOF
# The hard links share the prior file's data: read through one, it is the
# same file.
bsdtar -C "$work/SN9" -cf - etc | python3 -c '
import io, sys, tarfile
with tarfile.open(fileobj=sys.stdin.buffer, mode="r|") as src, tarfile.open(sys.argv[1], "w:gz") as out:
    for m in src:
        out.addfile(m, src.extractfile(m) if m.isfile() else None)
    conf = "etc/dynamic/streamprofile.conf"
    for n in range(3):
        link = tarfile.TarInfo("data/copy-%d" % n)
        link.type, link.linkname = tarfile.LNKTYPE, conf
        out.addfile(link)
    l = tarfile.TarInfo("etc/dynamic/link")
    l.type, l.linkname = tarfile.SYMTYPE, "../../data/copy-2"
    out.addfile(l)' "$work/hardlinks.tar.gz"
"$survey" --jsonl "$work/h.jsonl" "$work/hardlinks.tar.gz" > /dev/null || [ $? -eq 3 ] || fail "hard links: the survey failed"
"$survey" --jsonl "$work/p.jsonl" "$plain" > /dev/null
[ "$(jq .output "$work/h.jsonl")" = "$(jq .output "$work/p.jsonl")" ] || fail "hard links: $(jq -c .output "$work/h.jsonl")"
# A budget met is the dump's result: the run goes on, and every gate on
# outcomes takes it as a dump that cannot be read.
status=0
"$survey" --jsonl "$work/all.jsonl" "$work/budget/zeros.tar.zst" "$work/budget/million.tar.xz" "$plain" > "$work/out" || status=$?
[ "$status" -eq 0 ] || fail "budgets met: the run exited $status"
[ "$(line "$work/all.jsonl" "$plain" | jq -r .status)" = migrates ] || fail "budgets met: the plain dump did not migrate"
for gate in loss warning; do
    status=0
    "$survey" --fail-on=$gate "$work/budget/zeros.tar.zst" > /dev/null || status=$?
    [ "$status" -eq 3 ] || fail "a budget met passed --fail-on=$gate: exit $status"
done

# ---- Nested archives: a support case's archive around a device's dump
# reads as the dump itself, with the device's key.
mkdir -p "$work/case" "$work/two" "$work/bad" "$work/magic" "$work/mac/__MACOSX" "$work/serial"
cp "$plain" "$work/case/SN9.tar.gz"
bsdtar -C "$work/case" --format=zip -cf "$work/case-SN9.zip" SN9.tar.gz
"$survey" --jsonl "$work/n.jsonl" "$work/case-SN9.zip" > /dev/null || [ $? -eq 3 ] || fail "nested: the survey failed"
for member in status output findings summary; do
    [ "$(jq -c ".$member" "$work/n.jsonl")" = "$(jq -c ".$member" "$work/p.jsonl")" ] ||
        fail "nested: $member $(jq -c ".$member" "$work/n.jsonl"), alone $(jq -c ".$member" "$work/p.jsonl")"
done
[ "$(jq -r '"\(.layout) \(.key) \(.nested) \(.file)"' "$work/n.jsonl")" = "nested SN9 SN9.tar.gz $work/case-SN9.zip:SN9.tar.gz:etc/dynamic/streamprofile.conf" ] ||
    fail "nested: $(jq -c '[.layout, .key, .nested, .file]' "$work/n.jsonl")"
faults=$(/usr/bin/python3 "$src/tests/validate_report.py" --lines "$src/share/report.schema.json" "$work/n.jsonl") ||
    fail "nested against the schema: $faults"
status=0
"$survey" --fail-on=loss "$work/case-SN9.zip" > /dev/null || status=$?
[ "$status" -eq 3 ] || fail "nested: --fail-on=loss passed, exit $status"
# Found by its first bytes, whatever its name; the outer name keeps the
# key when only it holds a serial; a resource fork is no second archive.
cp "$plain" "$work/magic/dump.bin"
bsdtar -C "$work/magic" --format=zip -cf "$work/magic.zip" dump.bin
cp "$plain" "$work/serial/dump.tar.gz"
bsdtar -C "$work/serial" -cf "$work/SN5.tar" dump.tar.gz
cp "$plain" "$work/mac/SN9.tar.gz"
printf '\0\5\26\7' > "$work/mac/__MACOSX/._SN9.tar.gz"
bsdtar -C "$work/mac" --format=zip -cf "$work/mac.zip" SN9.tar.gz __MACOSX
for dump in magic.zip:dump.bin SN5.tar:SN5 mac.zip:SN9; do
    "$survey" --jsonl "$work/n.jsonl" "$work/${dump%:*}" > /dev/null || [ $? -eq 3 ] || fail "${dump%:*}: the survey failed"
    [ "$(jq -r '"\(.layout) \(.key) \(.output)"' "$work/n.jsonl")" = "nested ${dump#*:} $(jq -r .output "$work/p.jsonl")" ] ||
        fail "${dump%:*}: $(jq -c '[.layout, .key, .status, .error]' "$work/n.jsonl")"
done
# Two archives inside: which one is the device's is unknown.
cp "$plain" "$work/two/SN9.tar.gz"
cp "$plain" "$work/two/SN8.tgz"
bsdtar -C "$work/two" --format=zip -cf "$work/two.zip" SN9.tar.gz SN8.tgz
"$survey" --jsonl "$work/n.jsonl" "$work/two.zip" > /dev/null || [ $? -eq 3 ] || fail "two inside: the survey failed"
jq -e '.status == "nothing-to-migrate" and .layout == "none" and (.findings | length == 1) and
    .findings[0].kind == "unknown-layout" and .findings[0].reason == "archives inside the archive" and
    .findings[0].found == ["SN8.tgz", "SN9.tar.gz"]' "$work/n.jsonl" > /dev/null ||
    fail "two inside: $(jq -c '[.status, .layout, .findings]' "$work/n.jsonl")"
# A damaged one inside is a dump that cannot be read.
head -c 100 "$plain" > "$work/bad/SN7.tar.gz"
bsdtar -C "$work/bad" --format=zip -cf "$work/bad.zip" SN7.tar.gz
"$survey" --jsonl "$work/n.jsonl" "$work/bad.zip" > /dev/null || [ $? -eq 3 ] || fail "damaged inside: the survey failed"
jq -e '.status == "prior-error" and .layout == "nested" and .key == "SN7" and
    (.error.message | startswith("'"'"'SN7.tar.gz'"'"' inside: "))' "$work/n.jsonl" > /dev/null ||
    fail "damaged inside: $(jq -c '[.status, .layout, .key, .error]' "$work/n.jsonl")"

# ---- One table of suffixes: every form of one device's dump has its key.
mkdir -p "$work/forms"
cd "$work/SN9"
for form in SN1.tar SN1.tar.gz SN1.tgz SN1.tar.xz SN1.txz SN1.tar.zst SN1.tzst SN1.tar.bz2 SN1.tbz2 SN1.zip \
    SN1.cpio SN1.cpio.gz SN1.cpio.xz SN1.cpio.zst; do
    case $form in
    *.zip) bsdtar --format=zip -cf "$work/forms/$form" etc ;;
    *.cpio*) bsdtar --format=cpio -acf "$work/forms/$form" etc ;;
    *) bsdtar -acf "$work/forms/$form" etc ;;
    esac
done
cd "$work"
cp -r "$work/SN9" "$work/forms/SN1"
cp "$work/SN9/etc/dynamic/streamprofile.conf" "$work/forms/SN1.conf"
gzip -c "$work/SN9/etc/dynamic/streamprofile.conf" > "$work/forms/SN1.conf.gz"
for form in $(ls "$work/forms") SN1/; do
    "$survey" --jsonl "$work/f.jsonl" "$work/forms/$form" > /dev/null || [ $? -eq 3 ] || fail "$form: the survey failed"
    [ "$(jq -r '"\(.key) \(.status) \(.output)"' "$work/f.jsonl")" = "SN1 migrates $(jq -r .output "$work/p.jsonl")" ] ||
        fail "$form: $(jq -c '[.key, .status, .error]' "$work/f.jsonl")"
done

# ---- A directory's links, followed as the kernel follows them: etc leads
# 2,000 directories down, where dynamic leads 2,000 more, so that the path
# resolved is longer than PATH_MAX though each link is not.
python3 - "$work/deep" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(root)
os.chdir(root)
for n in range(4000):
    os.mkdir("d")
    os.chdir("d")
    if n == 1999:
        os.symlink("/".join(["d"] * 2000) + "/dynamic", "dynamic")
os.mkdir("dynamic")
with open("dynamic/streamprofile.conf", "w") as f:
    f.write("[StreamProfile.S0]\nName = Deep\n")
os.chdir(root)
os.symlink("/".join(["d"] * 2000), "etc")
PY
status=0
"$preview" --json "$work/deep" > "$work/deep.json" 2> "$work/deep.err" || status=$?
[ "$status" -eq 0 ] || fail "deep links: the preview exited $status: $(cat "$work/deep.err")"
jq -e '.status == "migrates" and .output == "[StreamProfile.S0]\nName=Deep\n" and
    ([.findings[] | select(.kind == "link")] | length == 2)' "$work/deep.json" > /dev/null ||
    fail "deep links: $(jq -c '[.status, .error, [.findings[].kind]]' "$work/deep.json")"
echo "survey_archive_test: all checks passed"
