#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""survey_gate_oracle.py SURVEY PREVIEW [--seed S] [--fleets N]

The survey's gate against a model of it written from its manual page, not
from its code: random fleets of devices at two releases (devices added,
gone and changed; losses grown, moved to another profile and shrunk), the
second surveyed against the first with random --fail-on lists, whole and in
random shards merged, and random tamperings of the shards and the baseline
(lines cut off, empty inputs, a shard of a fleet of the same names, a stale
shard, a line given twice, an edited line, a shard as baseline, two runs as
one baseline).

Each dump's own result is the preview's (morvane-preview --json of its
tree): what the model takes in. From it the model says each dump's
severity, every gate word's count and keys, the verdict, the exit status,
the --json document's counts, changes and gate, the CSV, and the page's
hooks and rows; and whether a merge or a baseline is refused, with what it
names. Any difference fails, with the seed and the fleet to run it again:
  survey_gate_oracle.py SURVEY PREVIEW --seed S --fleets 1 --first F
"""

import base64
import csv
import gzip
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

args = sys.argv[1:]
survey, preview = args[0], args[1]
opts = {"--seed": "41", "--fleets": "60", "--first": "0"}
for i in range(2, len(args), 2):
    opts[args[i]] = args[i + 1]
seed, fleets, first = int(opts["--seed"]), int(opts["--fleets"]), int(opts["--first"])
work = tempfile.mkdtemp(prefix="gate-oracle-")
mismatches = []

# ---- what the manual pages say, and nothing of the code

KINDS = [  # kind, severity, what a group concerns
    ("duplicate-dropped", "loss", "name"), ("value-replaced", "loss", "key"), ("field-cut", "loss", "key"),
    ("entry-refused", "loss", "reason"), ("name-collides-after-cut", "warning", "name"),
    ("not-utf8", "warning", "key"), ("without-name", "warning", "key"), ("empty-output", "warning", "key"),
    ("link", "info", "target"), ("link-loop", "warning", "at"), ("unknown-layout", "warning", "reason")]
SEVERITY = {k: s for k, s, _ in KINDS}
CONCERN = {k: c for k, _, c in KINDS}
STATUSES = ["migrates", "nothing-to-migrate", "does-not-load", "prior-error"]
LEVELS = ["none", "info", "warning", "loss"]


def concern_of(f):
    c = f.get(CONCERN[f["kind"]])
    return c if isinstance(c, str) else ("" if c is None else json.dumps(c))


def size_of(f):
    """A loss's size: the bytes a cut takes, the entries a dropped profile takes."""
    if f["kind"] == "field-cut":
        return f["bytes_before"] - f["bytes_after"]
    if f["kind"] == "duplicate-dropped":
        return len(f.get("dropped", []))
    return 0


class Dump:
    def __init__(self, key, name, doc=None, status=None, error=""):
        self.key, self.name = key, name
        if doc is None:
            self.status, self.findings, self.output, self.profiles, self.error = status, [], None, 0, error
            self.layout = "none"
            return
        self.status, self.findings, self.output = doc["status"], doc["findings"], doc["output"]
        self.profiles = doc["summary"]["profiles_written"]
        e = doc["error"]
        self.error = ""
        if e:
            at = ", ".join("%s %d" % (n, e[n]) for n in ("line", "column") if e.get(n) is not None)
            self.error = (at + ": " if at else "") + e["message"]
        self.layout = doc.get("layout", "root")

    def count(self, severity):
        return sum(1 for f in self.findings if SEVERITY[f["kind"]] == severity)

    def kinds(self):
        return {f["kind"] for f in self.findings}

    def unjudged(self):
        return self.status == "prior-error" or "unknown-layout" in self.kinds()

    def level(self):
        # One severity: a dump that fails --fail-on=loss has severity loss.
        if self.count("loss") or self.status == "does-not-load" or self.unjudged():
            return "loss"
        if self.count("warning"):
            return "warning"
        return "info" if self.findings else "none"

    def concerns(self):
        return {(f["kind"], concern_of(f)) for f in self.findings}

    def losses(self):
        """Each loss by what is lost: kind, concern, profile, key, and its size."""
        out = {}
        for f in self.findings:
            if SEVERITY[f["kind"]] == "loss":
                out.setdefault((f["kind"], concern_of(f), f["group"], f["key"]), []).append(size_of(f))
        return out


def matches(word, d):
    """Whether a dump's own result matches a word on outcomes."""
    if word in STATUSES:
        return d.status == word
    if word in ("loss", "warning", "info"):
        if word == "loss" and d.status == "does-not-load":
            return True
        if word != "info" and d.unjudged():
            return True
        return any(SEVERITY[f["kind"]] == word for f in d.findings)
    if word in SEVERITY:
        return word in d.kinds() or (d.unjudged() and SEVERITY[word] != "info")
    return False


def new_loss(d, o):
    if o is None:
        return bool(d.count("loss")) or d.status == "does-not-load" or d.unjudged()
    if d.status == "does-not-load" and o.status != "does-not-load":
        return True
    if d.status == "nothing-to-migrate" and o.status == "migrates":
        return True
    if d.unjudged() and not o.unjudged() and o.status != "does-not-load":
        return True
    before = o.losses()
    for ident, sizes in d.losses().items():
        was = sorted(before.get(ident, []), reverse=True)
        for i, s in enumerate(sorted(sizes, reverse=True)):
            if i >= len(was) or s > was[i]:
                return True
    return False


def loss_moves(d, o):
    """How the new losses of a changed dump differ from the baseline's: the
    words the change must say (another profile, a larger cut, another key)."""
    said = set()
    before, now = o.losses(), d.losses()
    # The baseline's losses that no loss of the same identity matches now.
    left = [b for b, sizes in before.items() if len(now.get(b, [])) < len(sizes)]
    for ident, sizes in now.items():
        was = sorted(before.get(ident, []), reverse=True)
        for i, s in enumerate(sorted(sizes, reverse=True)):
            if i < len(was) and s <= was[i]:
                continue
            kind, concern, group, key = ident
            if i < len(was):
                said.add("larger")
            elif any(b[:2] == (kind, concern) and b[3] == key and b[2] != group for b in left):
                said.add("another profile")
            elif any(b[:2] == (kind, concern) and b[2] == group and b[3] != key for b in left):
                said.add("another key")
    return said


def model(now, before, words):
    """What the survey must say of the run now against before (or None)."""
    m = {"dumps": len(now), "by_status": {s: 0 for s in STATUSES}, "by_kind": {k: 0 for k, _, _ in KINDS}}
    for d in now:
        m["by_status"][d.status] += 1
        for k in d.kinds():
            m["by_kind"][k] += 1
    m["totals"] = {
        "profiles_dropped": sum(1 for d in now for f in d.findings if f["kind"] == "duplicate-dropped"),
        "values_replaced": sum(1 for d in now for f in d.findings if f["kind"] == "value-replaced"),
        "fields_cut": sum(1 for d in now for f in d.findings if f["kind"] == "field-cut"),
        "entries_refused": sum(1 for d in now for f in d.findings if f["kind"] == "entry-refused"),
        "dumps_with_loss": sum(1 for d in now if d.count("loss")),
        "dumps_not_loading": m["by_status"]["does-not-load"],
        "dumps_unreadable": m["by_status"]["prior-error"]}
    common = {}
    for d in now:
        for c in d.concerns():
            common[c] = common.get(c, 0) + 1
    m["common"] = common
    changed, newly, added, gone, detail = set(), set(), [], [], {}
    if before is not None:
        old = {o.key: o for o in before}
        keys = {d.key for d in now}
        for d in now:
            o = old.get(d.key)
            if o is None:
                added.append(d.key)
                changed.add(d.key)
            elif (o.status, o.output, json.dumps(o.findings, sort_keys=True)) != \
                    (d.status, d.output, json.dumps(d.findings, sort_keys=True)):
                changed.add(d.key)
                detail[d.key] = {"status_before": o.status, "status_after": d.status,
                                 "findings_added": sorted(d.concerns() - o.concerns()),
                                 "findings_gone": sorted(o.concerns() - d.concerns()),
                                 "output_same": o.output == d.output, "output_before_null": o.output is None,
                                 "output_after_null": d.output is None, "says": loss_moves(d, o)}
            if new_loss(d, o):
                newly.add(d.key)
        gone = [o.key for o in before if o.key not in keys]
        changed |= set(gone)
        m.update(changed_dumps=len(changed), new_loss_dumps=len(newly), added=sorted(added), gone=sorted(gone),
                 detail=detail)
    if words:
        gate, matching = {}, set()
        for w in words:
            if w == "changed":
                keys = changed
            elif w == "new-loss":
                keys = newly
            elif w == "gone":
                keys = set(gone)
            else:
                keys = {d.key for d in now if matches(w, d)}
            gate[w] = sorted(keys)
            matching |= keys
        m["gate"] = {"fail_on": ",".join(words), "passes": not matching, "dumps_matching": len(matching),
                     "words": {w: {"dumps": len(k), "keys": k} for w, k in gate.items()}}
    lose = sum(1 for d in now if d.count("loss"))
    verdict = "%d dump%s: %d lose%s data, %d do%s not load, %d cannot be read" % (
        len(now), "" if len(now) == 1 else "s", lose, "s" if lose == 1 else "",
        m["by_status"]["does-not-load"], "es" if m["by_status"]["does-not-load"] == 1 else "",
        m["by_status"]["prior-error"])
    if words:
        n = m["gate"]["dumps_matching"]
        verdict += "; gate --fail-on=%s %s (%d dump%s matching)" % (
            ",".join(words), "passes" if not n else "fails", n, "" if n == 1 else "s")
    m["verdict"] = verdict
    m["status"] = 3 if words and m["gate"]["dumps_matching"] else 0
    m["csv"] = [{"key": d.key, "dump": d.name, "status": d.status, "layout": d.layout, "severity": d.level(),
                 "losses": str(d.count("loss")), "warnings": str(d.count("warning")),
                 "kinds": " ".join(k for k, _, _ in KINDS if k in d.kinds()), "error": d.error} for d in now]
    m["change_of"] = {}
    for k in changed - set(gone):
        m["change_of"][k] = "new-loss" if k in newly else ("added" if k in added else "changed")
    return m


# ---- fleets

def profile(i, name, rng, extra=""):
    text = "[StreamProfile.S%d]\nName = %s\n" % (i, name)
    if rng.random() < 0.3:
        text += 'Description = "stream %d"\n' % i
    text += "Parameters = fps=%d\n" % (i % 30 + 1) + extra
    return text


def prior_text(rng, state):
    """A prior file from a device's state: its names and its faults."""
    if state["broken"]:
        return '[StreamProfile.S0]\nName = "never closed\n'
    out = []
    for i, name in enumerate(state["names"]):
        extra = ""
        if i == state.get("long_description"):
            extra += "Description = %s\n" % ("d" * (128 + state["cut"]))
        if i == state.get("refused"):
            extra += '"%s" = set by support\n' % state["refused_key"]
        if i == state.get("utf8"):
            extra += 'Overlay = "caf\\xe9"\n'
        if i == state.get("replaced"):
            extra += "Parameters = fps=1\n"
        out.append(profile(i, name, random.Random(i), extra))
    return "".join(out)


def new_state(rng):
    names = ["Day", "Night", "Mobile"][:rng.randint(1, 3)]
    s = {"names": names, "broken": rng.random() < 0.06, "form": "dir", "cut": rng.choice([1, 12, 300])}
    r = rng.random()
    if r < 0.08:
        s["form"] = "elsewhere"
    elif r < 0.14:
        s["form"] = "none"
    elif r < 0.22:
        s["form"] = "truncated"
    elif r < 0.4:
        s["form"] = "tar"
    for feature in ("long_description", "refused", "utf8", "replaced"):
        if rng.random() < 0.2:
            s[feature] = rng.randrange(len(names))
    s["refused_key"] = rng.choice(["#note", "#memo"])
    if rng.random() < 0.2:
        s["names"] = names + [names[0]] * rng.randint(1, 2)
    if rng.random() < 0.15:
        s["names"] = s["names"] + ["Entrance camera, north side, overview for the night shift operators"]
    return s


def changed_state(rng, s):
    s = json.loads(json.dumps(s))
    what = rng.choice(["grow", "move", "shrink", "key", "status", "dup", "fix", "form"])
    if what == "grow":
        s["long_description"] = s.get("long_description", 0) % len(s["names"])
        s["cut"] = s["cut"] * 7 + 4861
    elif what == "shrink" and "long_description" in s:
        s["cut"] = max(1, s["cut"] // 5)
    elif what == "move":
        for feature in ("long_description", "refused", "replaced"):
            if feature in s and len(s["names"]) > 1:
                s[feature] = (s[feature] + 1) % len(s["names"])
                break
        else:
            s["long_description"] = len(s["names"]) - 1
    elif what == "key":
        s["refused"] = s.get("refused", 0) % len(s["names"])
        s["refused_key"] = "#memo" if s["refused_key"] == "#note" else "#note"
    elif what == "status":
        s["broken"] = not s["broken"]
    elif what == "dup":
        s["names"] = s["names"] + [s["names"][0]]
    elif what == "fix":
        for feature in ("long_description", "refused", "utf8", "replaced"):
            s.pop(feature, None)
    else:
        s["form"] = rng.choice(["dir", "tar", "truncated", "elsewhere", "none"])
    return s


def tar_gz(path, members, mtime):
    with tarfile.open(path, "w:gz") as tar:
        for name, blob in members:
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(blob), mtime
            tar.addfile(info, io.BytesIO(blob))


def write_dump(root, key, state, rng, mtime):
    """The dump of one device in root; its name in the run's list."""
    text = prior_text(rng, state).encode("latin-1")
    form = state["form"]
    if form in ("tar", "truncated"):
        name = key + ".tar.gz"
        path = os.path.join(root, name)
        tar_gz(path, [("etc/dynamic/streamprofile.conf", text)], mtime)
        if form == "truncated":
            data = open(path, "rb").read()
            open(path, "wb").write(data[:max(12, len(data) // 2)])
    else:
        name = key
        where = {"dir": "etc/dynamic/streamprofile.conf", "elsewhere": "var/backup/streamprofile.conf",
                 "none": "README"}[form]
        path = os.path.join(root, key, where)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text if form != "none" else b"no prior file here\n")
        os.utime(path, (mtime, mtime))
    os.utime(os.path.join(root, name), (mtime, mtime))
    return name


preview_cache = {}


def judged(root, key, name, state):
    """The model's input for one dump: the preview's document of its tree."""
    if state["form"] == "truncated":
        return Dump(key, name, status="prior-error", error=None)
    text = prior_text(None, state) if state["broken"] else prior_text(None, state)
    cache_key = (state["form"], text)
    if cache_key not in preview_cache:
        tree = os.path.join(work, "preview-tree")
        shutil.rmtree(tree, ignore_errors=True)
        where = {"dir": "etc/dynamic/streamprofile.conf", "tar": "etc/dynamic/streamprofile.conf",
                 "elsewhere": "var/backup/streamprofile.conf", "none": "README"}[state["form"]]
        os.makedirs(os.path.dirname(os.path.join(tree, where)))
        with open(os.path.join(tree, where), "wb") as f:
            f.write(text.encode("latin-1") if state["form"] != "none" else b"no prior file here\n")
        got = subprocess.run([preview, "--json", tree], capture_output=True)
        doc = json.loads(got.stdout)
        if state["form"] == "elsewhere":
            # Only the survey looks where no layout does, and says so.
            doc["findings"] = [{"kind": "unknown-layout", "severity": "warning", "group": None, "key": None,
                                "reason": "prior files where no layout looks",
                                "found": ["var/backup/streamprofile.conf"]}]
            doc["summary"]["unknown-layout"] = 1
        doc["layout"] = {"dir": "root", "tar": "root", "elsewhere": "none", "none": "none"}[state["form"]]
        preview_cache[cache_key] = doc
    return Dump(key, name, json.loads(json.dumps(preview_cache[cache_key])))


def run(argv, cwd):
    return subprocess.run([survey] + argv, cwd=cwd, capture_output=True)


def expect(ok, fleet, what):
    if not ok:
        mismatches.append("fleet %d: %s" % (fleet, what))
        print("survey_gate_oracle: seed %d fleet %d: %s" % (seed, fleet, what), file=sys.stderr)


def page_hooks(page):
    hooks = {"words": {}, "gate_keys": {}, "new_loss_keys": set(), "change": {}}
    for m in re.finditer(r'data-gate-word="([^"]*)" data-count="(\d+)"', page):
        hooks["words"][m.group(1)] = int(m.group(2))
    for m in re.finditer(r'data-new-loss-key="([^"]*)"', page):
        hooks["new_loss_keys"].add(m.group(1))
    for m in re.finditer(r'data-change-key="([^"]*)"[^>]*data-change="([^"]*)"', page):
        hooks["change"][m.group(1)] = m.group(2)
    verdict = re.search(r"data-verdict[^>]*>([^<]*)<", page)
    hooks["verdict"] = verdict.group(1) if verdict else None
    blob = re.search(r'<script type="application/octet-stream" id="survey-data">\s*([^<]*)</script>', page)
    hooks["data"] = json.loads(gzip.decompress(base64.b64decode(blob.group(1))))
    return hooks


def check_outputs(n, m, got, out_dir, now, with_baseline, label):
    """The outputs of one run, or of a merge, against the model."""
    expect(got.returncode == m["status"], n, "%s: exit %d, not %d: %s" % (label, got.returncode, m["status"],
                                                                      got.stderr.decode()[-300:]))
    if got.returncode not in (0, 3):
        return
    doc = json.loads(got.stdout)
    for member in ("dumps", "by_status", "by_kind", "totals"):
        expect(doc[member] == m[member], n, "%s: --json %s %s, not %s" % (label, member, doc[member], m[member]))
    common = {(g["kind"], g["concerns"]): g["dumps"] for g in doc["common"]}
    expect(common == m["common"], n, "%s: --json common %s, not %s" % (label, common, m["common"]))
    if with_baseline:
        for member in ("changed_dumps", "new_loss_dumps"):
            expect(doc[member] == m[member], n, "%s: %s %s, not %s" % (label, member, doc[member], m[member]))
        expect(sorted(doc["changes"]["added"]) == m["added"], n, "%s: added %s" % (label, doc["changes"]["added"]))
        expect(sorted(doc["changes"]["gone"]) == m["gone"], n, "%s: gone %s" % (label, doc["changes"]["gone"]))
        changed = {c["key"]: c for c in doc["changes"]["changed"]}
        expect(set(changed) == set(m["detail"]), n, "%s: changed %s, not %s" % (label, sorted(changed),
                                                                                sorted(m["detail"])))
        for key, want in m["detail"].items():
            c = changed.get(key)
            if not c:
                continue
            expect((c["status_before"], c["status_after"]) == (want["status_before"], want["status_after"]), n,
                   "%s: %s status %s -> %s" % (label, key, c["status_before"], c["status_after"]))
            fa = sorted((f["kind"], f["concerns"]) for f in c["findings_added"])
            fg = sorted((f["kind"], f["concerns"]) for f in c["findings_gone"])
            expect(fa == want["findings_added"] and fg == want["findings_gone"], n,
                   "%s: %s findings +%s -%s, not +%s -%s" % (label, key, fa, fg, want["findings_added"],
                                                            want["findings_gone"]))
            expect((c["output_before"] is None) == want["output_before_null"] and
                   (c["output_after"] is None) == want["output_after_null"] and
                   (c["output_before"] == c["output_after"]) == want["output_same"], n,
                   "%s: %s output digests" % (label, key))
            said = {"larger": " cuts " in c["words"] or " drops " in c["words"],
                    "another profile": "in another profile" in c["words"],
                    "another key": "of another key" in c["words"]}
            for what in want["says"]:
                expect(said[what], n, "%s: %s's change does not say %s: %s" % (label, key, what, c["words"]))
    if "gate" in m:
        g = doc.get("gate", {})
        want = m["gate"]
        expect(g.get("passes") == want["passes"] and g.get("dumps_matching") == want["dumps_matching"] and
               g.get("fail_on") == want["fail_on"], n, "%s: gate %s, not %s" % (label, {k: g.get(k) for k in (
                   "passes", "dumps_matching")}, {k: want[k] for k in ("passes", "dumps_matching")}))
        for w, v in want["words"].items():
            got_w = g.get("words", {}).get(w)
            expect(got_w == v, n, "%s: gate word %s %s, not %s" % (label, w, got_w, v))
    rows = list(csv.DictReader(io.StringIO(open(os.path.join(out_dir, "run.csv"), newline="").read())))
    for row, want in zip(rows, m["csv"]):
        if want["status"] == "prior-error":
            expect(row["error"] != "", n, "%s: CSV of %s without its error" % (label, want["key"]))
            row = dict(row, error=None)
            want = dict(want, error=None)
        expect(row == want, n, "%s: CSV row %s, not %s" % (label, row, want))
    expect(len(rows) == len(m["csv"]), n, "%s: %d CSV rows, not %d" % (label, len(rows), len(m["csv"])))
    page = open(os.path.join(out_dir, "run.html"), encoding="utf-8").read()
    hooks = page_hooks(page)
    expect(hooks["verdict"] == m["verdict"], n, "%s: page verdict %r, not %r" % (label, hooks["verdict"],
                                                                              m["verdict"]))
    data = hooks["data"]
    levels = [data["levels"][i] for i in data["rows"]["level"]]
    expect(levels == [r["severity"] for r in m["csv"]], n, "%s: page severities %s" % (label, levels))
    expect(data["rows"]["key"] == [d.key for d in now], n, "%s: page keys" % label)
    if "gate" in m:
        for w, v in m["gate"]["words"].items():
            expect(hooks["words"].get(w) == v["dumps"], n, "%s: page data-gate-word %s: %s, not %d" % (
                label, w, hooks["words"].get(w), v["dumps"]))
        if "new-loss" in m["gate"]["words"]:
            expect(hooks["new_loss_keys"] == set(m["gate"]["words"]["new-loss"]["keys"]), n,
                   "%s: page new-loss keys %s" % (label, sorted(hooks["new_loss_keys"])))
    if with_baseline:
        # Gone devices are listed as they are; the rows of the others say
        # their change, as the change filter takes it.
        gone = {k for k, c in hooks["change"].items() if c == "gone"}
        expect(gone == set(m["gone"]), n, "%s: page gone %s, not %s" % (label, sorted(gone), m["gone"]))
        names = ["", "changed", "new-loss", "added", "new-loss"]
        rows = {k: names[c] for k, c in zip(data["rows"]["key"], data["rows"]["change"]) if c}
        expect(rows == m["change_of"], n, "%s: page changes %s, not %s" % (label, rows, m["change_of"]))


def refused(n, got, status, words, label):
    err = got.stderr.decode(errors="replace")
    expect(got.returncode == status, n, "%s: exit %d, not %d: %s" % (label, got.returncode, status, err[-300:]))
    for w in words:
        expect(w in err, n, "%s: the message does not say %r: %s" % (label, w, err[-300:]))


def one_fleet(n):
    rng = random.Random(seed * 100003 + n)
    root = os.path.join(work, "fleet%d" % n)
    shutil.rmtree(root, ignore_errors=True)
    a, b = os.path.join(root, "a"), os.path.join(root, "b")
    os.makedirs(a)
    os.makedirs(b)
    keys = ["SN%04d" % k for k in rng.sample(range(10000), rng.randint(3, 12))]
    states = {k: new_state(rng) for k in keys}
    t0 = 1790000000 + n * 1000
    # The baseline release, in b, then the release surveyed, in a.
    before_keys = list(keys)
    after = {}
    for k in keys:
        r = rng.random()
        if r < 0.1:
            continue  # gone
        after[k] = changed_state(rng, states[k]) if r < 0.5 else states[k]
    for i in range(rng.randint(0, 2)):
        k = "SN9%03d" % (n * 3 + i)
        after[k] = new_state(rng)
    old = [judged(b, k, write_dump(b, k, states[k], rng, t0), states[k]) for k in before_keys]
    now_keys = list(after)
    rng.shuffle(now_keys)
    names = [write_dump(a, k, after[k], rng, t0 + 10) for k in now_keys]
    now = [judged(a, k, nm, after[k]) for k, nm in zip(now_keys, names)]
    base = run(["--jsonl", "base.jsonl"] + [d.name for d in old], b)
    expect(base.returncode == 0, n, "the baseline's run exited %d: %s" % (base.returncode, base.stderr.decode()))
    shutil.copy(os.path.join(b, "base.jsonl"), os.path.join(root, "base.jsonl"))
    words = rng.sample(["loss", "warning", "info", "does-not-load", "prior-error", "nothing-to-migrate",
                        "field-cut", "duplicate-dropped", "not-utf8", "unknown-layout", "changed", "new-loss",
                        "gone"], rng.randint(1, 4))
    m = model(now, old, words)
    out = os.path.join(root, "whole")
    os.makedirs(out)
    common = ["--json", "--baseline", os.path.join(root, "base.jsonl"), "--fail-on=" + ",".join(words)]
    with open(os.path.join(root, "a.list"), "w") as f:
        f.write("".join(x + "\n" for x in names))
    whole = run(common + ["--jsonl", "../whole/run.jsonl", "--csv", "../whole/run.csv", "--html",
                          "../whole/run.html", "--from", "../a.list"], a)
    check_outputs(n, m, whole, out, now, True, "whole run")
    if whole.returncode not in (0, 3):
        return
    # The same run in random shards, merged in a random order.
    shards = rng.randint(1, min(4, len(names)))
    parts = []
    for k in range(shards):
        part = os.path.join(root, "part%d.jsonl" % k)
        got = run(["--shard", "%d/%d" % (k, shards), "--jsonl", part] + names, a)
        expect(got.returncode == 0, n, "shard %d/%d exited %d: %s" % (k, shards, got.returncode, got.stderr))
        parts.append(part)
    order = parts[:]
    rng.shuffle(order)
    merged = os.path.join(root, "merged")
    os.makedirs(merged)
    got = run(common + ["--merge", "--jsonl", "merged/run.jsonl", "--csv", "merged/run.csv", "--html",
                        "merged/run.html"] + order, root)
    check_outputs(n, m, got, merged, now, True, "merge of %d shards" % shards)
    if got.returncode in (0, 3):
        for f in ("run.jsonl", "run.csv"):
            expect(open(os.path.join(merged, f), "rb").read() == open(os.path.join(out, f), "rb").read(), n,
                   "the merge's %s is not the whole run's" % f)
        doc, whole_doc = json.loads(got.stdout), json.loads(whole.stdout)
        doc.pop("run")
        whole_doc.pop("run")
        expect(doc == whole_doc, n, "the merge's --json is not the whole run's")
    # A merged run as the baseline of the run: nothing changed.
    got = run(["--merge", "--baseline", "merged/run.jsonl", "--fail-on=changed,new-loss,gone"] + order, root)
    expect(got.returncode == 0, n, "the run against its own merge exited %d: %s" % (got.returncode, got.stderr))

    # The same dumps copied with their times kept, elsewhere: a shard of the
    # copy merges with the shards of the original.
    if shards > 1:
        copy = os.path.join(root, "copy", "a")
        os.makedirs(os.path.dirname(copy))
        subprocess.run(["cp", "-a", a, copy], check=True)
        k = rng.randrange(shards)
        there = os.path.join(root, "there.jsonl")
        run(["--shard", "%d/%d" % (k, shards), "--jsonl", there] + names, copy)
        got = run(["--merge"] + [there if i == k else p for i, p in enumerate(parts)], root)
        expect(got.returncode == 0, n, "shard %d/%d of a copy with times kept does not merge: %s" % (
            k, shards, got.stderr.decode()))

    # Tamperings: each refused, with what it names.
    lines = [open(p, "rb").read().splitlines(keepends=True) for p in parts]
    tamper = os.path.join(root, "tampered.jsonl")

    def with_part(k, data):
        with open(tamper, "wb") as f:
            f.write(data)
        return ["--merge"] + [tamper if i == k else p for i, p in enumerate(parts)]

    k = rng.randrange(shards)
    # Cut short: a line short, or an empty file.
    got = run(with_part(k, b"".join(lines[k][:-1])), root)
    refused(n, got, 1, ["tampered.jsonl"], "a shard cut short")
    got = run(with_part(k, b""), root)
    refused(n, got, 1, ["tampered.jsonl", "no line"], "an empty shard")
    open(os.path.join(root, "empty.jsonl"), "w").close()
    got = run(["--merge", "--fail-on=loss", "empty.jsonl"], root)
    refused(n, got, 1, ["no line"], "a merge of one empty file")
    # A line given twice, and an edited line.
    got = run(with_part(k, b"".join(lines[k] + lines[k][-1:])), root)
    refused(n, got, 1, ["tampered.jsonl"], "a line given twice")
    edited = lines[k][0].replace(b'"status":"', b'"status":"x')
    got = run(with_part(k, b"".join([edited] + lines[k][1:])), root)
    refused(n, got, 1, ["tampered.jsonl:1: not a survey line"], "an edited line")
    # A shard of another fleet of the same names, one dump of which differs.
    if shards > 1:
        other = os.path.join(root, "other", "a")
        os.makedirs(os.path.dirname(other))
        subprocess.run(["cp", "-a", a, other], check=True)
        # A dump known by its file: an archive, or a directory with a prior
        # file where a layout looks (one without is known by its name alone).
        known = [j for j, k in enumerate(now_keys) if after[k]["form"] in ("dir", "tar", "truncated")]
        i = rng.choice(known or [0])
        target = names[i]
        path = os.path.join(other, target)
        if os.path.isdir(path):
            for dirpath, _, files in os.walk(path):
                for f in files:
                    with open(os.path.join(dirpath, f), "ab") as fh:
                        fh.write(b"[StreamProfile.Extra]\nName = Extra\n")
        else:
            with open(path, "ab") as fh:
                fh.write(b"\0" * 512)
        k = (i + 1) % shards  # a shard that did not survey the dump changed
        foreign = os.path.join(root, "foreign.jsonl")
        got = run(["--shard", "%d/%d" % (k, shards), "--jsonl", foreign] + names, other)
        expect(got.returncode == 0, n, "a shard of the other fleet exited %d: %s" % (got.returncode, got.stderr))
        got = run(["--merge"] + [foreign if j == k else p for j, p in enumerate(parts)], root)
        if known:
            refused(n, got, 1, ["'%s'" % target], "a shard of another fleet of the same names")
        # Stale: the changed dump's own shard ran before the change.
        k = i % shards
        stale = os.path.join(root, "stale.jsonl")
        run(["--shard", "%d/%d" % (k, shards), "--jsonl", stale] + names, a)
        fresh = [stale if j == k else os.path.join(root, "fresh%d.jsonl" % j) for j in range(shards)]
        for j in range(shards):
            if j != k:
                run(["--shard", "%d/%d" % (j, shards), "--jsonl", fresh[j]] + names, other)
        got = run(["--merge"] + fresh, root)
        if known:
            refused(n, got, 1, ["'%s'" % target], "a stale shard")
    # Baselines: one whole run, never a part of one, never two.
    if shards > 1:
        got = run(["--baseline", parts[0], "--json"] + names, a)
        refused(n, got, 2, ["shard"], "a shard as the baseline")
    twice = os.path.join(root, "twice.jsonl")
    with open(twice, "wb") as f:
        f.write(open(os.path.join(root, "base.jsonl"), "rb").read() * 2)
    got = run(["--baseline", twice] + names, a)
    refused(n, got, 1, ["twice.jsonl"], "two runs as one baseline")
    with open(twice, "wb") as f:
        f.write(b"")
    got = run(["--baseline", twice] + names, a)
    refused(n, got, 1, ["twice.jsonl", "no line"], "an empty baseline")
    shutil.rmtree(root, ignore_errors=True)


for n in range(first, first + fleets):
    one_fleet(n)
shutil.rmtree(work, ignore_errors=True)
print("survey_gate_oracle: seed %d, %d fleets, %d mismatches" % (seed, fleets, len(mismatches)))
sys.exit(1 if mismatches else 0)
