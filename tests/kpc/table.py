# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""table.py WORK FORM JOB...: the host's table of kernel_power_cut_test.sh's
machines, and its verdict.

Each job is ROW:CONTROL:MODE. A row of the build as it is fails on any
violating state, on any fsck complaint that kpc/judge.py's FSCK_ALLOWED does
not name, and on a failing state directory that did not fail the unit. A
control fails where MANIFESTS says it is known to manifest and no state
violates; elsewhere its count is shown, not judged."""

import json
import os
import sys

NAMES = {"ext4": "ext4 data=ordered", "ext4-journal": "ext4 data=journal",
         "ext4-nojournal": "ext4 without a journal, e2fsck -p at boot", "f2fs": "f2fs", "btrfs": "btrfs",
         "xfs": "xfs", "overlay": "overlay, upper on ext4", "ubifs": "UBIFS on NAND",
         "ubifs-none": "UBIFS on NAND, compr=none"}
CONTROLS = {"none": "", "morvane-no-sync": ", morvane without fsync",
            "morvane-unlink-early": ", morvane unlinking before its output is durable",
            "morvane-once-no-sync": ", helper without syncs",
            "morvane-once-check-removes": ", helper removing the vostel files in check",
            "morvane-once-pending-early": ", helper noting pending before its copy is durable"}
MODES = {"plain": "", "commits": ", commits at every call", "journal": ", journal commits at every call"}

# (control, mode): the rows where that faulty version is known to give
# violating states, from a run of every version on every row (quick form,
# seed 1; ext4 without a journal in the full form, seed 1, once the unit
# synced each directory's file system): rows where it gave at least three.
# On these rows a version that gives none fails the test: it could no
# longer see that fault. The helper noting the run pending before its copy
# is durable is the exception, with two a row: since a directory's sync
# syncs its file system, the pending file's own sync writes the copies'
# data too, and only a journal commit forced between the pending file's
# rename and that sync finds the copies' names committed without their
# data (not on ext4 data=journal, which journals the data with the inode,
# nor on f2fs or the overlay). Not in the catalogue here: the copies synced
# but not their directories (copy-dirs-unsynced), which the model
# crash-state test alone sees, since each of these file systems makes a
# new file's name durable with the file's own fsync (ext4 and xfs commit
# the transaction, btrfs logs the name with the inode, f2fs checkpoints a
# new inode, UBIFS journals the entry with it, ext4 without a journal
# writes the new parent directories in ext4_sync_parent).
ALL = {"ext4", "ext4-journal", "f2fs", "btrfs", "xfs", "overlay"}
MANIFESTS = {
    ("morvane-no-sync", "plain"): {"ext4-nojournal", "ubifs-none"},
    ("morvane-no-sync", "commits"): {"ext4-nojournal"},
    ("morvane-no-sync", "journal"): {"ext4", "xfs", "overlay"},
    ("morvane-unlink-early", "plain"): {"ext4", "ext4-journal", "ext4-nojournal", "overlay", "ubifs-none"},
    ("morvane-unlink-early", "commits"): ALL | {"ext4-nojournal"},
    ("morvane-unlink-early", "journal"): {"ext4", "ext4-journal", "xfs", "overlay"},
    ("morvane-once-no-sync", "plain"): {"ext4", "ext4-nojournal", "f2fs", "btrfs", "xfs", "overlay", "ubifs-none"},
    ("morvane-once-no-sync", "commits"): {"ext4-nojournal"},
    ("morvane-once-no-sync", "journal"): {"ext4", "f2fs", "btrfs", "xfs", "overlay"},
    ("morvane-once-check-removes", "plain"): {"ext4", "ext4-journal", "ext4-nojournal", "overlay", "ubifs-none"},
    ("morvane-once-check-removes", "commits"): ALL | {"ext4-nojournal"},
    ("morvane-once-check-removes", "journal"): {"ext4", "ext4-journal", "xfs", "overlay"},
    ("morvane-once-pending-early", "journal"): {"ext4", "btrfs", "xfs"},
}


def label(row, control, mode):
    return NAMES.get(row, row) + CONTROLS.get(control, ", " + control) + MODES[mode]


def catalogue(results):
    """Each version and mode against each row: its violating states (first
    cut and cut again) of the states judged, and the failing state
    directory's cases that did not hold."""
    rows = [r for r in NAMES if any(k[0] == r for k in results)]
    versions = sorted({(c, m) for _, c, m in results},
                      key=lambda cm: (cm[0] != "none", cm[0], list(MODES).index(cm[1])))
    if len(versions) < 2:
        return
    print()
    print("| version | " + " | ".join(rows) + " | failing state directory |")
    print("|---|" + "---|" * (len(rows) + 1))
    for control, mode in versions:
        cells = []
        for row in rows:
            r = results.get((row, control, mode))
            cells.append("-" if r is None else "%d of %d" % (
                r["violations"] + r["second_violations"], r["states"] + r["second_states"]))
        failing = [r.get("failing") for (row, c, m), r in results.items() if (c, m) == (control, mode)]
        failing = [f for f in failing if f]
        held = "-" if not failing else ", ".join(
            "%s: %s" % (case, "unit failed" if not problem else "unit went on") for f in failing for case, problem in f.items())
        print("| %s | %s | %s |" % ((CONTROLS.get(control, control).lstrip(", ") or "the build") + MODES[mode],
                                     " | ".join(cells), held))


def main():
    work, form, jobs = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures, notes, results = [], [], {}
    print("| file system | states replayed | fsck complaints (allowed) | violations | cut again: states | fsck "
          "| violations | entries (flushes) | booted | started again | s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for job in jobs:
        row, control, mode = job.split(":")
        name = label(row, control, mode)
        path = os.path.join(work, "%s.%s.%s" % (row, control, mode), "console")
        lines = open(path, errors="replace").read().splitlines() if os.path.exists(path) else []
        result = next((json.loads(line[len("kpc-result "):]) for line in lines if line.startswith("kpc-result ")),
                      None)
        again = [line[len("kpc-restart "):] for line in lines if line.startswith("kpc-restart ")]
        notes += ["    started again: %s: %s" % (name, a) for a in again]
        if result is None:
            error = next((json.loads(line[len("kpc-error "):]) for line in lines if line.startswith("kpc-error ")),
                         "no result")
            print("| %s | - | - | - | - | - | - | - | - | %d | - |" % (name, len(again)))
            failures.append("%s: %s\n%s" % (name, error, "\n".join(lines[-30:])))
            continue
        r = result
        results[(row, control, mode)] = r
        allowed = sum(r["fsck_allowed"].values())
        print("| %s | %d | %d (%d) | %d | %d | %d | %d | %d (%d) | %d | %d | %d |" % (
            name, r["states"], r["fsck"], allowed, r["violations"], r["second_states"], r["second_fsck"],
            r["second_violations"], r["entries"], r["flushes"], r["booted"] + r["second_booted"], len(again),
            r["seconds"]))
        if r["resumed_at"]:
            notes.append("    started again: %s: the last machine went on from %s" % (name, r["resumed_at"]))
        notes.append("    time: %s: %s; plan %s, verdicts %s" % (
            name, ", ".join("%s %d s" % kv for kv in r["spent"].items()), r["plan"], r["judged"]))
        if "cut" in r:
            notes.append("    UBI: %s: %d of %d states cut by the emulation" % (name, r["cut"], r["states"]))
        for line in lines:
            if line.startswith("kpc-recheck "):
                c = json.loads(line[len("kpc-recheck "):])
                same = (c.get("plan"), c.get("judged")) == (r["plan"], r["judged"])
                notes.append("    recheck: %s: the kept recording judged again from its start: plan %s, verdicts "
                             "%s: %s" % (name, c.get("plan"), c.get("judged"), "the same" if same else "DIFFERENT"))
                if not same:
                    failures.append("%s: the kept recording judged again gives other states or verdicts" % name)
        for reason, count in r["fsck_allowed"].items():
            notes.append("    fsck allowed: %s: %d: %s" % (name, count, reason))
        for e in r["fsck_examples"]:
            notes.append("    fsck: %s: %s" % (name, e.replace("\n", " | ")[:600]))
        for e in r["examples"][:3 if control != "none" else 6]:
            notes.append("    violation: %s: %s" % (name, e[:600]))
        for case, problem in (r.get("failing") or {}).items():
            notes.append("    failing state directory: %s: %s: %s" % (
                name, case, problem or "the unit failed before morvane ran, nothing removed"))
            if problem and control == "none":
                failures.append("%s: with the state directory on %s: %s" % (name, case, problem))
        bad = r["violations"] + r["second_violations"]
        if r["fsck"] + r["second_fsck"] > allowed:
            failures.append("%s: %d fsck complaints not in the allowed list" % (
                name, r["fsck"] + r["second_fsck"] - allowed))
        if control == "none" and bad:
            failures.append("%s: %d violating states" % (name, bad))
        if control != "none":
            expected = row in MANIFESTS.get((control, mode), set())
            if expected and not bad:
                failures.append("%s: no violating state, where this fault is known to give them, so the test "
                                "cannot see it" % name)
            elif not expected:
                notes.append("    control: %s: %d violating states (not judged: not known to manifest here)"
                             % (name, bad))
    for line in notes:
        print(line)
    catalogue(results)
    for f in failures:
        print("kernel_power_cut_test: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
