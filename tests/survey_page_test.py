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
    changed = js("[...document.querySelectorAll('[data-change-key]')].map(e => e.dataset.changeKey)")
    check(len(changed) == len(summary["changes"]["changed"]), "%d changed devices, not --json's %d" %
          (len(changed), len(summary["changes"]["changed"])))
    check(any(c.startswith(changed_key + ": ") for c in changed), "%s is not among the changes %s" %
          (changed_key, changed))
    click("[data-change-key^=%s] summary" % json.dumps(changed_key + ":"))
    wait_for("!!document.querySelector('[data-change-key^=%s] .diff')" % json.dumps(changed_key + ":"), "the diff")
    diff = js("[...document.querySelectorAll('[data-change-key^=%s] .diff span')].map(s => [s.className,"
              " s.textContent])" % json.dumps(changed_key + ":"))
    check(["del", "- Name=Evening\n"] in diff and ["add", "+ Name=Night\n"] in diff,
          "the diff of %s: %s" % (changed_key, diff))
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
    wanted = [csv_text.splitlines()[0]] + [line for line in csv_text.splitlines()[1:]
                                           if "duplicate-dropped" in line.split(",")[-1].split()]
    check(download.splitlines() == wanted, "the CSV download is not the rows shown: %r" % download[:300])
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
        page_width = js("document.documentElement.scrollWidth")
        check(page_width <= width, "at %d px the page is %d px wide" % (width, page_width))
        check(js("document.querySelectorAll('tr[data-key]').length") == len(listing), "at %d px rows are lost" % width)
    load(400)
    screenshot("survey-400.png")
except devtools.Error as e:
    fail(str(e))
finally:
    b.close()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print("survey_page_test: the page's verdict, table, search, groups, CSV, colours, changes and widths hold")
