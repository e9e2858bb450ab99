#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""survey_page_test.py SURVEY PREVIEW SOURCE_DIR

The survey's page, driven in headless Chromium over the DevTools protocol
as a release engineer would use it: it loads nothing from the network, its
verdict is the text summary's, its device table holds every dump as the CSV
does, typing a search and clicking a finding group narrow it to exactly the
dumps they should, a row opens to the preview's own words, severities have
their colours, a changed device opens to its diff, the CSV download is what
is shown, and from 400 px to a wide screen nothing scrolls sideways.

Then a release fleet of 337 dumps against its earlier release
(release_fleet.py): the sections in the order of the decision, the device
table within the first 2,500 px, the finding groups folded by kind and by
the dumps they hit with counts that the lines give, every group within two
clicks, natural order and "N more", the tiles each figure once, the hooks,
and a row opened at 400 px that keeps its key whole.
Screenshots are kept in MORVANE_SCREENSHOTS, when set.
"""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

survey, preview, src = sys.argv[1:4]
work = tempfile.mkdtemp()
failures = []


def fail(message):
    print("survey_page_test: " + message, file=sys.stderr)
    sys.exit(1)


def skip(message):
    if os.environ.get("MORVANE_E2E_REQUIRED"):
        fail("cannot run: " + message)
    print("survey_page_test: skipped: " + message)
    sys.exit(77)


def check(ok, message):
    if not ok:
        failures.append(message)
        print("survey_page_test: FAILED: " + message, file=sys.stderr)


if not shutil.which("chromium") and not shutil.which("chromium-browser"):
    skip("no chromium on PATH")

# The fleet: the survey's fixtures, a directory whose name is markup, and a
# baseline in which one device was another and one was not there.
dumps = os.path.join(work, "dumps")
listing = subprocess.run(["sh", os.path.join(src, "tests/survey_fixtures.sh"), dumps], check=True,
                         capture_output=True, text=True).stdout.split()
markup = "x<b>bold"
shutil.copytree(os.path.join(dumps, "root-dir"), os.path.join(dumps, markup))
listing.append(markup)
with open(os.path.join(work, "list"), "w") as f:
    f.write("".join(d + "\n" for d in listing))
common = [survey, "--key=path", "--max-member-size=200", "--from", os.path.join(work, "list")]
old = os.path.join(work, "old.jsonl")
subprocess.run(common[:-2] + ["--from", os.path.join(work, "list"), "--jsonl", old], cwd=dumps,
               capture_output=True, check=True)
lines = [json.loads(line) for line in open(old, encoding="utf-8")]
changed_key = "root-dir"
for line in lines:
    if line["dump"] == changed_key:
        line["output"] = line["output"].replace("Name=Night", "Name=Evening")
        line["status"] = "migrates"
lines = [line for line in lines if line["dump"] != "bare.conf"]
lines.append(dict(lines[0], dump="retired.tar.gz", key="retired.tar.gz"))
# As the earlier release's run would have written them: a whole run.
for i, line in enumerate(lines):
    line["survey"] = dict(line["survey"], position=i, dumps=len(lines))
with open(old, "w", encoding="utf-8") as f:
    f.write("".join(json.dumps(line) + "\n" for line in lines))

page = os.path.join(work, "survey.html")
# The page and --json come from two runs; one pinned clock makes their dates the same one.
pinned = dict(os.environ, SOURCE_DATE_EPOCH="1798000000")
args = common + ["--baseline", old, "--fail-on=loss", "--csv", os.path.join(work, "survey.csv")]
text = subprocess.run(args + ["--html", page], cwd=dumps, capture_output=True, text=True, env=pinned)
if text.returncode != 3:
    fail("the survey exited %d: %s" % (text.returncode, text.stderr))
summary = json.loads(subprocess.run(args + ["--json"], cwd=dumps, capture_output=True, text=True,
                                   env=pinned).stdout)
check(summary["run"]["date"] == "2026-12-23T04:26:40Z", "SOURCE_DATE_EPOCH gave the date %r" % summary["run"]["date"])
with open(os.path.join(work, "survey.csv"), newline="", encoding="utf-8") as f:
    csv_text = f.read()
rows = list(csv.DictReader(io.StringIO(csv_text)))
by_key = {r["key"]: r for r in rows}
check(len(rows) == len(listing), "the CSV has %d rows for %d dumps" % (len(rows), len(listing)))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

try:
    b = devtools.Browser()
except FileNotFoundError as e:
    skip(str(e))
try:
    js, wait_for, click = b.js, b.wait_for, b.click

    def load(width):
        b.open("file://" + page, width, "document.body && document.body.dataset.ready")
        check(js("document.body.dataset.ready") == "true", "the page's script failed: " + str(js(
            "document.querySelector('[data-shown]').textContent")))

    def shown():
        text = js("document.querySelector('[data-shown]').textContent")
        return int(re.match(r"\d+", text).group(0))

    def open_section(name):
        """Opens a folded section by a click on its heading, as a reader does."""
        if not js("document.getElementById(%s).open" % json.dumps(name)):
            click("#%s > summary" % name)
        wait_for("document.getElementById(%s).open" % json.dumps(name), "the section " + name)

    def screenshot(name):
        data = b.screenshot()
        check(len(data) > 5000, "the screenshot %s is blank" % name)
        keep = os.environ.get("MORVANE_SCREENSHOTS")
        if keep:
            os.makedirs(keep, exist_ok=True)
            with open(os.path.join(keep, name), "wb") as f:
                f.write(data)

    load(1280)

    # Nothing from the network: the one request is the page itself.
    requests = b.requests()
    check(all(u.startswith("file://" + page) or u.startswith("data:") or u.startswith("blob:") for u in requests),
          "the page requested %s" % [u for u in requests if not u.startswith("file:")])

    # The verdict and the run, as the text summary and --json give them.
    verdict = js("document.querySelector('[data-verdict]').textContent")
    check(verdict == text.stdout.splitlines()[0], "the verdict %r is not the summary's %r" %
          (verdict, text.stdout.splitlines()[0]))
    check(js("document.querySelector('[data-verdict]').dataset.severity") == "loss", "a fleet that loses data has "
          "no loss verdict")
    run = js("document.querySelector('[data-run]').textContent")
    for part in (summary["run"]["tool_version"], summary["run"]["date"], "%d dumps" % len(listing),
                 "old.jsonl"):
        check(part in run, "the run line %r lacks %r" % (run, part))

    # Every dump a row, as the CSV has it.
    open_section("devices")
    table = js("[...document.querySelectorAll('tr[data-key]')].map(r => [r.dataset.key, r.dataset.status,"
               " r.dataset.severity, r.dataset.kinds])")
    check(shown() == len(listing), "[data-shown] says %d, not %d" % (shown(), len(listing)))
    check(sorted(k for k, *_ in table) == sorted(by_key), "the rows are not the dumps")
    for key, status, severity, kinds in table:
        r = by_key.get(key, {})
        check((status, severity, kinds) == (r.get("status"), r.get("severity"), r.get("kinds")),
              "row %s: %s, not the CSV's %s" % (key, (status, severity, kinds), r))
    check(js("document.querySelectorAll('#devices b').length") == 0, "a dump's name became markup")

    # The changes: the device changed opens to its statuses and its diff.
    changed = js("[...document.querySelectorAll('details[data-change-key]')].map(e => e.dataset.changeKey)")
    check(sorted(changed) == sorted(c["key"] for c in summary["changes"]["changed"]),
          "the changed devices %s are not --json's" % changed)
    check(changed_key in changed, "%s is not among the changes %s" % (changed_key, changed))
    open_section("changes")
    at = "details[data-change-key=%s]" % json.dumps(changed_key)
    click(at + " summary")
    wait_for("!!document.querySelector(%s)" % json.dumps(at + " .diff"), "the diff")
    diff = js("[...document.querySelectorAll(%s)].map(s => [s.className, s.textContent])" % json.dumps(at + " .diff span"))
    check(["del", "- Name=Evening\n"] in diff and ["add", "+ Name=Night\n"] in diff,
          "the diff of %s: %s" % (changed_key, diff))
    open_section("devices")
    # Typing a search narrows the rows to the keys and paths that hold it.
    js("document.querySelector('input[type=search]').focus()")
    b.type("ROOT")
    wait_for("document.querySelectorAll('tr[data-key]').length < %d" % len(listing), "the search")
    expected = [r["key"] for r in rows if "root" in r["key"].lower() or "root" in r["dump"].lower()]
    got = js("[...document.querySelectorAll('tr[data-key]')].map(r => r.dataset.key)")
    check(sorted(got) == sorted(expected) and shown() == len(expected),
          "a search for ROOT shows %s (%d), not %s" % (got, shown(), expected))
    click("#clear")
    check(shown() == len(listing), "Clear did not bring every dump back")

    # A finding group filters the table to exactly its dumps.
    open_section("losses")
    group = "[data-group='duplicate-dropped Quality']"
    count = int(js("document.querySelector(%s).dataset.count" % json.dumps(group)))
    common_entry = [c for c in summary["common"] if c["kind"] == "duplicate-dropped" and c["concerns"] == "Quality"]
    check(common_entry and common_entry[0]["dumps"] == count, "the group's count %d is not --json's" % count)
    click(group)
    check(shown() == count, "the group shows %d dumps, not its %d" % (shown(), count))
    kinds = js("[...document.querySelectorAll('tr[data-key]')].map(r => r.dataset.kinds)")
    check(all("duplicate-dropped" in k.split() for k in kinds), "the group shows a dump without its finding")
    first = js("[...document.querySelectorAll('tr[data-key]')].map(r => r.dataset.key)")[0]

    # A row opens to its findings in the preview's own words.
    click("tr[data-key=%s]" % json.dumps("root-dir"))
    words = js("document.querySelector('tr.detail').textContent")
    said = subprocess.run([preview, os.path.join(dumps, "root-dir")], capture_output=True, text=True).stderr
    loss_lines = [line for line in said.splitlines() if line.startswith("loss: ")]
    check(loss_lines and all(line in words for line in loss_lines),
          "the row's findings %r are not the preview's %r" % (words, loss_lines))

    # The CSV download holds what is shown: the group's rows.
    click("a[download$='.csv']")
    wait_for("document.querySelector(\"a[download$='.csv']\").href.startsWith('blob:')", "the CSV")
    download = js("fetch(document.querySelector(\"a[download$='.csv']\").href).then(r => r.text())")
    wanted = [csv_text.splitlines()[0]] + [line for line, row in zip(csv_text.splitlines()[1:], rows)
                                           if "duplicate-dropped" in row["kinds"].split()]
    check(download.splitlines() == wanted, "the CSV download is not the rows shown: %r" % download[:300])
    open_section("losses")
    click(group)
    check(shown() == len(listing), "a second click on the group did not lift its filter (%s)" % first)

    # Severity colours, one for each.
    colours = js("Object.fromEntries(['loss', 'warning', 'info', 'none'].map(s => { const e ="
                 " document.querySelector('[data-severity=' + s + ']'); return [s, e &&"
                 " getComputedStyle(e).borderLeftColor]; }))")
    check(colours["loss"] == "rgb(179, 38, 30)", "loss is %s" % colours["loss"])
    check(len(set(colours.values())) == 4 and None not in colours.values(), "severity colours: %s" % colours)

    screenshot("survey-1280.png")

    # Nothing scrolls sideways, on a phone or a wide screen.
    for width in (400, 1920):
        load(width)
        js("document.querySelectorAll('details.section').forEach(d => d.open = true)")
        page_width = js("document.documentElement.scrollWidth")
        check(page_width <= width, "at %d px the page is %d px wide" % (width, page_width))
        check(js("document.querySelectorAll('tr[data-key]').length") == len(listing), "at %d px rows are lost" % width)
    load(400)
    screenshot("survey-400.png")

    # The release fleet: 337 dumps, 205 finding groups, against its first
    # release.
    fleet = os.path.join(work, "fleet")
    subprocess.run([sys.executable, os.path.join(src, "tests/release_fleet.py"), fleet], check=True)
    expected = json.load(open(os.path.join(fleet, "expected.json")))
    r1 = os.path.join(fleet, "r1.jsonl")
    subprocess.run([survey, "--from", os.path.join(fleet, "r1.list"), "--jsonl", r1], capture_output=True,
                   check=True)
    page = os.path.join(fleet, "r2.html")
    r2 = os.path.join(fleet, "r2.jsonl")
    fleet_args = [survey, "--from", os.path.join(fleet, "r2.list"), "--baseline", r1, "--fail-on=new-loss"]
    run2 = subprocess.run(fleet_args + ["--html", page, "--jsonl", r2], capture_output=True, text=True, env=pinned)
    check(run2.returncode == 3, "the release fleet's survey exited %d: %s" % (run2.returncode, run2.stderr))
    fleet_json = json.loads(subprocess.run(fleet_args + ["--json"], capture_output=True, text=True,
                                           env=pinned).stdout)
    fleet_lines = [json.loads(line) for line in open(r2, encoding="utf-8")]

    # The groups by hand, from the lines: each (kind, concern) with the keys
    # it hits.
    concern_member = {"duplicate-dropped": "name", "name-collides-after-cut": "name", "entry-refused": "reason",
                      "unknown-layout": "reason", "link": "target", "link-loop": "at"}
    groups, kind_keys, kind_findings = {}, {}, {}
    for line in fleet_lines:
        for f in line["findings"]:
            concern = f.get(concern_member.get(f["kind"], "key")) or ""
            groups.setdefault((f["kind"], concern), set()).add(line["key"])
            kind_keys.setdefault(f["kind"], set()).add(line["key"])
            kind_findings[f["kind"]] = kind_findings.get(f["kind"], 0) + 1
    check(len(fleet_lines) == 337 and len(groups) == 205, "the release fleet has %d dumps and %d groups, not 337 "
          "and 205" % (len(fleet_lines), len(groups)))

    def natural(text):
        return [(0, int(part), part) if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", text)]

    load(1280)
    # The sections in the order of the decision: the first two open, the
    # rest folded to a line.
    sections = js("[...document.querySelectorAll('details[data-section]')].map(d => [d.dataset.section, d.open])")
    check(sections == [["failing", True], ["changes", False], ["devices", False], ["losses", False],
                       ["charts", False]], "the sections: %s" % sections)
    top = js("Math.round(document.getElementById('devices').getBoundingClientRect().top + scrollY)")
    check(top <= 2500, "the device table starts %d px down" % top)
    print("survey_page_test: at 1280 px the device table starts %d px down, the page is %d px long" %
          (top, js("document.documentElement.scrollHeight")))
    screenshot("fleet-1280.png")

    # The tiles: each figure once, no status tile beside the loss tile that
    # counts it.
    tiles = js("[...document.querySelectorAll('.totals li')].map(t => t.textContent)")
    check(not any(t.endswith("does-not-load") or t.endswith("prior-error") for t in tiles), "tiles: %s" % tiles)
    check("18do not load" in tiles and "10cannot be read" in tiles, "tiles: %s" % tiles)

    # Every group within two clicks: the section's heading opens the first
    # ten lines of each kind, "N more" the rest.
    open_section("losses")
    visible = "[...document.querySelectorAll('q[data-group]')].filter(q => q.getClientRects().length).length"
    at_first = js(visible)
    for kind in js("[...document.querySelectorAll('button[data-more]')].map(b => b.dataset.more)"):
        click("button[data-more=%s]" % json.dumps(kind))
    check(js(visible) == len(groups) == js("document.querySelectorAll('q[data-group]').length"),
          "%d groups shown after two clicks (%d after one), of %d" % (js(visible), at_first, len(groups)))

    # The folding, against the lines: a kind's dumps and findings, each
    # line's concerns hitting exactly the same dumps, lines apart hitting
    # others, by dumps and then in natural order.
    page_kinds = js("[...document.querySelectorAll('.kind')].map(k => { const h = k.querySelector('[data-kind-filter]');"
                    " return [k.dataset.kind, Number(h.dataset.dumps), Number(h.dataset.findings), [...k.querySelectorAll("
                    "'li[data-index]')].map(l => [Number(l.dataset.count), [...l.querySelectorAll('q')].map(q =>"
                    " q.dataset.group), l.querySelector('.fold') ? l.querySelector('.fold').textContent : ''])]; })")
    check(sorted(k for k, *_ in page_kinds) == sorted(kind_keys), "the kinds: %s" % [k for k, *_ in page_kinds])
    for kind, dumps, findings, lines in page_kinds:
        check((dumps, findings) == (len(kind_keys.get(kind, ())), kind_findings.get(kind)),
              "%s: %d dumps and %d findings, the lines say %d and %d" % (kind, dumps, findings,
                                                                       len(kind_keys.get(kind, ())),
                                                                       kind_findings.get(kind)))
        sets = []
        for count, names, fold in lines:
            concerns = [n[len(kind) + 1:] for n in names]
            hit = {frozenset(groups.get((kind, c), ())) for c in concerns}
            check(len(hit) == 1 and len(next(iter(hit))) == count, "%s: the line %s hits %d sets" %
                  (kind, concerns[:3], len(hit)))
            sets.append(next(iter(hit)))
            check(concerns == sorted(concerns, key=natural), "%s: a line not in natural order: %s" % (kind, concerns[:12]))
            if len(concerns) > 1:
                check(fold == "%d names, each in the same %d dumps:" % (len(concerns), count) or kind != "duplicate-dropped",
                      "the fold says %r" % fold)
        check(len(set(sets)) == len(sets), "%s: two lines hit the same dumps" % kind)
        order = [(-count, natural(names[0][len(kind) + 1:])) for count, names, _ in lines]
        check(order == sorted(order), "%s: lines out of order: %s" % (kind, [n[0] for _, n, _ in lines]))
    auto = [line for line in page_kinds[0][3] if len(line[1]) == 197]
    check(page_kinds[0][0] == "duplicate-dropped" and len(auto) == 1 and auto[0][0] == 6,
          "the 197 names in 6 dumps are not one line: %s" % [(c, len(n)) for c, n, _ in page_kinds[0][3]])
    check(auto and auto[0][1][:3] == ["duplicate-dropped Auto 1", "duplicate-dropped Auto 2",
                                      "duplicate-dropped Auto 3"] and auto[0][1][9] == "duplicate-dropped Auto 10",
          "the Auto names are not in natural order")
    # The fold, as --json has it, and every group in its complete list.
    check(sorted((c["kind"], c["concerns"]) for c in fleet_json["common"]) == sorted(groups),
          "--json's common is not every group")
    folded = [(k["kind"], k["dumps"], k["findings"], [[l["dumps"], [k["kind"] + " " + c for c in l["concerns"]]]
                                                      for l in k["lines"]]) for k in fleet_json["findings_by_kind"]]
    check(folded == [(k, d, f, [[c, n] for c, n, _ in lines]) for k, d, f, lines in page_kinds],
          "the page's fold is not --json's")

    # A folded line filters the table to its 6 dumps; a kind's heading to
    # the kind's.
    click("li[data-index]:has(.fold)")
    check(shown() == 6 and js("document.getElementById('devices').open"), "the fold shows %d dumps" % shown())
    keys = js("[...document.querySelectorAll('tr[data-key]')].map(r => r.dataset.key)")
    check(sorted(keys) == sorted(expected["auto"]), "the fold shows %s" % keys)
    click("#clear")
    open_section("losses")
    click("[data-kind-filter=field-cut]")
    check(shown() == len(kind_keys["field-cut"]), "field-cut's heading shows %d dumps" % shown())
    click("#clear")


    # Each change reads in words without opening, as the text says it: a
    # loss added, one grown, one gone, the output alone, a status, devices
    # added and gone; each with its hooks.
    open_section("changes")
    changes = js("Object.fromEntries([...document.querySelectorAll('[data-change-key]')].map(e => [e.dataset.changeKey,"
                 " [e.dataset.change, (e.querySelector('summary') || e).textContent, !!e.open]]))")
    r2_kinds = expected["kinds"]
    words = {
        "loss added": lambda k: ("new-loss", "+1 loss: " + ("field-cut 'Name'" if r2_kinds[k] == "name"
                                                          else "duplicate-dropped 'Quality'")),
        "loss grew": lambda k: ("new-loss", "+2 losses: duplicate-dropped 'Quality'"),
        "loss gone": lambda k: ("changed", "\u22121 loss: duplicate-dropped 'Quality'"),
        "output changed": lambda k: ("changed", "output changed"),
        "status": lambda k: ("new-loss", "migrates \u2192 prior-error (Damaged tar archive)") if r2_kinds[k] == "damaged"
        else ("changed", "does-not-load \u2192 migrates"),
        "added": lambda k: ("new-loss", "migrates, loss \u2014 +1 loss: duplicate-dropped 'Quality'")
        if r2_kinds[k] == "quality" else ("added", "migrates, none"),
        "gone": lambda k: ("gone", "was migrates, none"),
    }
    check(sorted(changes) == sorted(expected["changes"]), "the changes on the page: %s" % sorted(changes))
    for key, sort in expected["changes"].items():
        mark, said = words[sort](key)
        got = changes.get(key, ["", "", False])
        check(got[0] == mark and got[1].startswith(key + ": " + said) and not got[2],
              "%s (%s) reads %r, marked %s; not %r, %s" % (key, sort, got[1], got[0], said, mark))
    new_loss_keys = sorted(k for k, (mark, _, _) in changes.items() if mark == "new-loss")
    check(new_loss_keys == fleet_json["gate"]["words"]["new-loss"]["keys"], "the new losses %s are not the gate's %s"
          % (new_loss_keys, fleet_json["gate"]["words"]["new-loss"]["keys"]))
    # What fails the gate: the new losses first, each with what it loses.
    failing = js("[...document.querySelectorAll('#failing [data-new-loss-key]')].map(l => [l.dataset.newLossKey,"
                 " l.textContent])")
    check([k for k, _ in failing] == new_loss_keys and
          js("document.querySelector('#failing .failing').dataset.newLosses") == str(len(new_loss_keys)),
          "the new losses under the gate: %s" % failing)
    for key, line in failing:
        # What it newly loses: the parts of its change that lose, and for a
        # device added, that it was.
        said = changes[key][1][len(key) + 2:].replace("migrates, loss \u2014 ", "added; ").split("; ")
        lost = [p for p in said if p == "added" or p.startswith("+") or "\u2192" in p]
        check(line == key + ": " + "; ".join(lost), "%s under the gate reads %r, not %r" % (key, line, lost))

    # The table's filter by change, and each row's mark of it.
    open_section("devices")
    all_keys = set(expected["kinds"])
    added = {k for k, v in expected["changes"].items() if v == "added"}
    changed_keys = {k for k, v in expected["changes"].items() if v not in ("added", "gone")}
    for since, want in (("new-loss", set(new_loss_keys)), ("changed", changed_keys), ("added", added),
                        ("unchanged", all_keys - changed_keys - added)):
        js("(() => { const s = document.querySelector('select[data-filter=change]'); s.value = %s;"
           " s.dispatchEvent(new Event('change')); })()" % json.dumps(since))
        js("document.getElementById('more').hidden || document.getElementById('more').click()")
        got = js("[...document.querySelectorAll('tr[data-key]')].map(r => [r.dataset.key, r.dataset.change || '',"
                 " r.querySelector('td.since').textContent])")
        check({k for k, _, _ in got} == want and shown() == len(want),
              "since the baseline %s shows %d rows, not %d" % (since, len(got), len(want)))
        for key, mark, text in got:
            wanted = "new-loss" if key in new_loss_keys else "added" if key in added else \
                "changed" if key in changed_keys else ""
            check(mark == wanted and (text != "") == (wanted != ""), "row %s is marked %r (%r), not %r" %
                  (key, mark, text, wanted))
    click("#clear")
    # Every dump that does not migrate says why, in its row.
    js("document.querySelector('input[type=search]').value = ''")
    js("document.querySelector('select[data-filter=status]').value = 'prior-error'")
    js("document.querySelector('select[data-filter=status]').dispatchEvent(new Event('change'))")
    reasons = js("[...document.querySelectorAll('tr[data-key]')].map(r => [r.dataset.key,"
                 " r.querySelector('td.status .reason').textContent])")
    by_line = {line["key"]: line["error"]["message"] for line in fleet_lines if line["status"] == "prior-error"}
    check(len(reasons) == 10 and all(by_line.get(k) == why for k, why in reasons),
          "the rows' reasons %s are not the lines' %s" % (reasons, by_line))
    # One with nothing to migrate says what it holds instead.
    js("document.querySelector('select[data-filter=status]').value = 'nothing-to-migrate'")
    js("document.querySelector('select[data-filter=status]').dispatchEvent(new Event('change'))")
    reasons = js("[...document.querySelectorAll('tr[data-key]')].map(r => r.querySelector('td.status .reason').textContent)")
    check(sorted(reasons) == ["no layout morvane knows: prior files where no layout looks",
                              "no layout morvane knows: the prior files of more than one device"],
          "the reasons of the dumps with nothing to migrate: %s" % reasons)
    click("#clear")

    # At 400 px, a row opened keeps its key whole, and nothing scrolls
    # sideways.
    load(400)
    open_section("devices")
    key = sorted(expected["kinds"])[0]
    js("document.querySelector('input[type=search]').focus()")
    b.type(key)
    wait_for("document.querySelectorAll('tr[data-key]').length === 1", "the search for " + key)
    click("tr[data-key=%s]" % json.dumps(key))
    wait_for("!!document.querySelector('tr.detail')", "the opened row")
    cell = js("(() => { const td = document.querySelector('tr[data-key] td.key'); return [td.clientWidth,"
              " td.scrollWidth]; })()")
    check(cell[1] <= cell[0], "at 400 px the opened row's key cell is %d px, its key %d px" % tuple(cell))
    heads = js("[...document.querySelectorAll('#device-table th')].filter(th => th.getClientRects().length)"
               ".map(th => [th.textContent, th.scrollWidth <= th.clientWidth])")
    check(all(fits for _, fits in heads), "at 400 px headers do not fit: %s" % heads)
    sideways = js("[document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    check(sideways[0] <= sideways[1], "at 400 px the page is %d px wide in %d" % tuple(sideways))
    screenshot("fleet-400-row.png")

    # "N more" and the natural order across lines: camera k drops the names
    # "Cam k" and "Cam k+1", so that "Cam 2" to "Cam 14" each hit two dumps
    # and "Cam 1" and "Cam 15" one.
    cams = os.path.join(work, "cams")
    os.makedirs(cams)
    for k in range(1, 15):
        with open(os.path.join(cams, "cam-%02d.conf" % k), "w") as f:
            f.write("".join("[S%d]\nName = Cam %d\n" % (i, n) for i, n in enumerate([k, k, k + 1, k + 1])))
    page = os.path.join(work, "cams.html")
    subprocess.run([survey, "--html", page] + sorted(os.path.join(cams, c) for c in os.listdir(cams)),
                   capture_output=True, check=True)
    load(1280)
    open_section("losses")
    lines_shown = "[...document.querySelectorAll('li[data-index]')].filter(l => l.getClientRects().length).map(l =>" \
                  " [[...l.querySelectorAll('q')].map(q => q.textContent).join(', '), Number(l.dataset.count)])"
    first = js(lines_shown)
    check(first == [["Cam %d" % k, 2] for k in range(2, 12)], "the first ten lines: %s" % first)
    check(js("document.querySelector('button[data-more]').textContent") == "5 more names",
          "the button says %r" % js("document.querySelector('button[data-more]').textContent"))
    click("button[data-more]")
    check(js(lines_shown)[10:] == [["Cam 12", 2], ["Cam 13", 2], ["Cam 14", 2], ["Cam 1", 1], ["Cam 15", 1]],
          "the rest: %s" % js(lines_shown)[10:])
except devtools.Error as e:
    fail(str(e))
finally:
    b.close()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print("survey_page_test: the page's verdict, table, search, groups, CSV, colours, changes and widths hold")
