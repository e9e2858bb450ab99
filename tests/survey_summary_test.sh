#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# survey_summary_test.sh SURVEY SOURCE_DIR
#
# The text summary and --json as a release engineer reads them: the finding
# groups folded by kind and by the dumps they hit, in natural order, with
# "and N more"; keys where a list names dumps; no spread of profiles when no
# dump migrates; and every dump that does not migrate with its reason, one
# line each, in the text and in the CSV's error column.
set -eu
survey=$1 src=$2
work=$(mktemp -d)
trap 'chmod -R u+rwX "$work"; rm -rf "$work"' EXIT
fail() { echo "survey_summary_test: $*" >&2; exit 1; }

# The release fleet: 337 dumps, 205 groups, 197 of them names dropped in
# the same 6 dumps.
python3 "$src/tests/release_fleet.py" "$work/fleet"
status=0
"$survey" --from "$work/fleet/r2.list" > "$work/fleet.txt" || status=$?
[ $status -eq 0 ] || fail "the fleet's survey exited $status"
"$survey" --json --from "$work/fleet/r2.list" > "$work/fleet.json"
sed -n '/^findings by kind/,/^profiles per dump/p' "$work/fleet.txt" | sed '$d' > "$work/kinds.txt"
auto=$(jq -r '[.auto[] | "\u0027\(.)\u0027"] | sort | .[:3] | join(", ")' "$work/fleet/expected.json")
# The examples and the lists name keys, in sorted order; the text of each
# line is --json's.
python3 - "$work/fleet.json" "$work/kinds.txt" "$auto" <<'PY' || fail "the fold: $(cat "$work/kinds.txt")"
import json, sys
summary = json.load(open(sys.argv[1]))
text = open(sys.argv[2]).read().splitlines()
auto = sys.argv[3]
assert text[0] == "findings by kind, the most severe first:", text[0]
assert len(summary["common"]) == 205, len(summary["common"])
expected = [text[0]]
for k in summary["findings_by_kind"]:
    expected.append("  %s, %s: %d dump%s (%.1f%%), %d finding%s" % (
        k["kind"], k["severity"], k["dumps"], "" if k["dumps"] == 1 else "s", 100.0 * k["dumps"] / 337,
        k["findings"], "" if k["findings"] == 1 else "s"))
    for line in k["lines"][:10]:
        examples = ", ".join("'%s'" % e for e in line["examples"]) + (", ..." if line["dumps"] > 3 else "")
        dumps = "%d dump%s (%s)" % (line["dumps"], "" if line["dumps"] == 1 else "s", examples)
        if len(line["concerns"]) == 1:
            expected.append("    '%s': %s" % (line["concerns"][0], dumps))
        else:
            named = line["concerns"][:3] + ["..."] + line["concerns"][-1:] if len(line["concerns"]) > 4 else line["concerns"]
            same = "dump (%s)" % examples if line["dumps"] == 1 else dumps
            expected.append("    %d names, each in the same %s: %s" % (
                len(line["concerns"]), same, ", ".join(n if n == "..." else "'%s'" % n for n in named)))
    assert k["more"] == sum(len(l["concerns"]) for l in k["lines"][10:]), k
assert text == expected, "\n".join(a + "\n" + b for a, b in zip(text, expected) if a != b)
dropped = summary["findings_by_kind"][0]
assert dropped["kind"] == "duplicate-dropped" and [len(l["concerns"]) for l in dropped["lines"]] == [1, 197], dropped
assert dropped["lines"][1]["concerns"][:10] == ["Auto %d" % n for n in range(1, 11)], dropped["lines"][1]["concerns"][:10]
assert "    197 names, each in the same 6 dumps (%s, ...): 'Auto 1', 'Auto 2', 'Auto 3', ..., 'Auto 197'" % auto in text
# The two dumps in a layout morvane does not know are named.
unknown = [k for k in summary["findings_by_kind"] if k["kind"] == "unknown-layout"][0]
assert sorted(e for l in unknown["lines"] for e in l["examples"]) == ["SN24A63A04", "SN24A9E7D4"], unknown
PY

# Each change in words, against the first release: a loss added, one grown,
# one gone, the output alone, a status, devices added and gone; the text's
# groups count the devices of each, and each new loss is named with what it
# loses.
"$survey" --from "$work/fleet/r1.list" --jsonl "$work/r1.jsonl" > /dev/null
status=0
"$survey" --from "$work/fleet/r2.list" --baseline "$work/r1.jsonl" --fail-on=new-loss > "$work/changes.txt" || status=$?
[ $status -eq 3 ] || fail "the fleet against its first release exited $status"
"$survey" --json --from "$work/fleet/r2.list" --baseline "$work/r1.jsonl" --fail-on=new-loss > "$work/changes.json" || true
python3 - "$work/changes.txt" "$work/changes.json" "$work/fleet/expected.json" <<'PY' || fail "the changes: $(sed -n '/^changed since/,$p' "$work/changes.txt")"
import json, re, sys
text = open(sys.argv[1], encoding="utf-8").read().splitlines()
summary = json.load(open(sys.argv[2]))
expected = json.load(open(sys.argv[3]))
kinds = expected["kinds"]
words = {c["key"]: c["words"] for c in summary["changes"]["changed"]}
want = {
    "loss added": lambda k: "+1 loss: " + ("field-cut 'Name'" if kinds[k] == "name" else "duplicate-dropped 'Quality'") +
                            "; output changed",
    "loss grew": lambda k: "+2 losses: duplicate-dropped 'Quality'",
    "loss gone": lambda k: "\u22121 loss: duplicate-dropped 'Quality'; output changed",
    "output changed": lambda k: "output changed",
    "status": lambda k: "migrates \u2192 prior-error (Damaged tar archive)" if kinds[k] == "damaged"
                        else "does-not-load \u2192 migrates",
}
for key, sort in expected["changes"].items():
    if sort in want:
        assert words.get(key) == want[sort](key), (key, sort, words.get(key))
# The groups: each part of a change, with the devices it came in.
start = text.index("changed since the baseline: 22 dumps")
groups = {}
for line in text[start + 1:]:
    m = re.match(r"  (.*): (\d+) dumps? \(", line)
    if not m:
        break
    groups[m.group(1)] = int(m.group(2))
parts = {}
for w in words.values():
    for part in w.split("; "):
        parts[part] = parts.get(part, 0) + 1
added = [k for k, v in expected["changes"].items() if v == "added"]
gone = [k for k, v in expected["changes"].items() if v == "gone"]
parts["added (migrates, loss)"] = sum(kinds[k] == "quality" for k in added)
parts["added (migrates, none)"] = sum(kinds[k] != "quality" for k in added)
parts["gone (was migrates, none)"] = len(gone)
assert groups == parts, (groups, parts)
# The new losses, each named with what it newly loses.
start = text.index("new losses since the baseline: 9 dumps")
named = text[start + 1:start + 10]
keys = summary["gate"]["words"]["new-loss"]["keys"]
assert [re.match(r"  '([^']*)'", l).group(1) for l in named] == keys, named
for line in named:
    key = line[3:line.index("'", 3)]
    lost = line[line.index(": ") + 2:]
    if key in added:
        assert lost == "added; +1 loss: duplicate-dropped 'Quality'", line
    else:
        assert lost == "; ".join(p for p in words[key].split("; ") if p != "output changed"), line
PY

# "and N more", and numbers as numbers across lines: camera k drops "Cam k"
# and "Cam k+1".
mkdir "$work/cams"
k=1
while [ $k -le 14 ]; do
    printf '[S0]\nName = Cam %d\n[S1]\nName = Cam %d\n[S2]\nName = Cam %d\n[S3]\nName = Cam %d\n' $k $k $((k + 1)) $((k + 1)) \
        > "$work/cams/cam-$(printf %02d $k).conf"
    k=$((k + 1))
done
"$survey" "$work"/cams/*.conf > "$work/cams.txt"
sed -n '/^  duplicate-dropped/,/more names$/p' "$work/cams.txt" | sed 's/: .*//' > "$work/cams-lines.txt"
{
    echo "  duplicate-dropped, loss"
    k=2
    while [ $k -le 11 ]; do echo "    'Cam $k'"; k=$((k + 1)); done
    echo "    and 5 more names"
} | cmp -s - "$work/cams-lines.txt" || fail "the lines of the cameras: $(cat "$work/cams.txt")"
"$survey" --json "$work"/cams/*.conf | jq -e '.findings_by_kind[0] | .more == 5 and
    ([.lines[].concerns[0]] == (["Cam 2", "Cam 3", "Cam 4", "Cam 5", "Cam 6", "Cam 7", "Cam 8", "Cam 9", "Cam 10",
                                "Cam 11", "Cam 12", "Cam 13", "Cam 14", "Cam 1", "Cam 15"]))' > /dev/null ||
    fail "--json's lines of the cameras"

# No dump migrates: no spread of profiles, in the text or in --json.
cp "$src/examples/broken.conf" "$work/broken.conf"
"$survey" "$work/broken.conf" > "$work/none.txt"
! grep -q '^profiles per dump' "$work/none.txt" || fail "a spread of profiles where none migrates: $(cat "$work/none.txt")"
"$survey" --json "$work/broken.conf" | jq -e '.profiles_per_dump == null' > /dev/null ||
    fail "--json has a spread of profiles where none migrates"

# Every dump's reason: a truncated archive, a damaged one, one that meets a
# budget, one that cannot be opened and a directory that cannot be read (as
# a user who may not), a file that does not load; one line each in the
# text, cut at 100 characters, and the CSV's error column, as the lines say.
reasons=$work/reasons
mkdir -m 755 "$reasons" "$reasons/out"
chmod 777 "$reasons/out"
chmod 755 "$work"
good=$(sed -n 1p "$work/fleet/r2.list")
head -c 120 "$good" > "$reasons/SN-truncated.tar.gz"
cp "$src/examples/broken.conf" "$reasons/SN-does-not-load.conf"
python3 - "$reasons/SN-damaged.tar.gz" <<'PY'
import gzip, io, sys, tarfile
# A sound gzip stream of a tar whose second header does not add up.
data = io.BytesIO()
with tarfile.open(fileobj=data, mode="w", format=tarfile.USTAR_FORMAT) as tar:
    for name in ("etc/dynamic/streamprofile.conf", "var/log/messages"):
        body = b"[S0]\nName = x\n"
        info = tarfile.TarInfo(name)
        info.size = len(body)
        tar.addfile(info, io.BytesIO(body))
raw = bytearray(data.getvalue())
raw[1024:1028] = b"XXXX"
open(sys.argv[1], "wb").write(gzip.compress(bytes(raw), mtime=0))
PY
# A member 300 directories deep, past the budget of path depth.
python3 - "$reasons/SN-budget.tar.gz" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as tar:
    body = b"[S0]\nName = x\n"
    for name in ("etc/dynamic/streamprofile.conf", "/".join(["d"] * 300) + "/x"):
        info = tarfile.TarInfo(name)
        info.size = len(body)
        tar.addfile(info, io.BytesIO(body))
PY
cp "$good" "$reasons/SN-no-access.tar.gz"
chmod 600 "$reasons/SN-no-access.tar.gz"
mkdir -p "$reasons/SN-no-access-dir/etc/dynamic"
printf '[S0]\nName = x\n' > "$reasons/SN-no-access-dir/etc/dynamic/streamprofile.conf"
chmod 700 "$reasons/SN-no-access-dir/etc/dynamic"
long=SN-$(printf '%0120d' 0).conf
cp "$src/examples/broken.conf" "$reasons/$long"
(
    cd "$reasons"
    status=0
    setpriv --reuid=65534 --regid=65534 --clear-groups "$survey" --csv out/reasons.csv --jsonl out/reasons.jsonl \
        SN-truncated.tar.gz SN-damaged.tar.gz SN-budget.tar.gz SN-no-access.tar.gz SN-no-access-dir \
        SN-does-not-load.conf "$long" \
        > out/reasons.txt || status=$?
    [ $status -eq 0 ] || fail "the survey of bad dumps exited $status"
)
sed -n '/^do not load:$/,$p' "$reasons/out/reasons.txt" > "$work/reasons.txt"
long_line=$(python3 -c 'line = "  \x27SN-" + "0" * 45 + "\u2026\x27 (123 bytes): line 3, column 15: unterminated quoted value"
print(line[:99] + "\u2026")')
budget_line=$(python3 -c 'line = "  \x27SN-budget\x27: over its budget of path depth (256): reached 301 at \x27" + "d/" * 40
print(line[:99] + "\u2026")')
cat > "$work/expected" <<EOF
do not load:
$long_line
  'SN-does-not-load': line 3, column 15: unterminated quoted value
cannot be read:
$budget_line
  'SN-damaged': Damaged tar archive
  'SN-no-access': Permission denied
  'SN-no-access-dir': Permission denied
  'SN-truncated': truncated gzip input
EOF
diff "$work/expected" "$work/reasons.txt" >&2 || fail "the reasons in the text"
python3 - "$reasons/out/reasons.csv" "$reasons/out/reasons.jsonl" <<'PY' || fail "the CSV's error column"
import csv, json, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="", encoding="utf-8")))
lines = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
assert list(rows[0]) == ["key", "dump", "status", "layout", "severity", "losses", "warnings", "kinds", "error"], list(rows[0])
for row, line in zip(rows, lines):
    error = line["error"]
    want = "" if error is None else ("line %d, column %d: " % (error["line"], error["column"]) if error["line"] else "") + error["message"]
    assert row["error"] == want, (row, want)
errors = {r["key"]: r["error"] for r in rows}
assert errors["SN-no-access"] == "Permission denied" and errors["SN-no-access-dir"] == "Permission denied", errors
assert errors["SN-damaged"] == "Damaged tar archive" and errors["SN-truncated"] == "truncated gzip input", errors
assert errors["SN-budget"].startswith("over its budget of path depth (256): reached 301 at 'd/d/d/"), errors
PY
echo "survey_summary_test: the fold, the natural order, the lists and every reason hold"
