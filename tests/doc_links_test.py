#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# The README and the guides: every relative link leads to a file that is
# there and, with a #fragment, to a heading that is there (as GitHub makes
# anchors); every heading the README had before the guides took its parts
# still has a home; every option the documents name is in a manual page,
# which stays the reference, or is another tool's; and the README stays
# short. The checker first proves on a tree of its own that it sees each
# kind of fault.
#
#   doc_links_test.py SOURCE_DIR

import os
import re
import sys
import tempfile
import unicodedata

README_MAX_LINES = 150

# Each heading of the README before it was cut to a front page, and where
# its text lives now. A heading that moves again moves here too.
HOMES = {
    "morvane": "README.md#morvane",
    "On a fresh Debian machine": "README.md#on-a-fresh-debian-machine",
    "Gate a release": "docs/release.md#gate-a-release",
    "What it does to a file": "docs/device.md#what-it-does-to-a-file",
    "On a device": "docs/device.md#on-a-device",
    "The unit's sandbox": "docs/device.md#the-units-sandbox",
    "Rolling back to the prior firmware": "docs/device.md#rolling-back-to-the-prior-firmware",
    "A record of what the migration changed": "docs/device.md#a-record-of-what-the-migration-changed",
    "What it costs on the target": "docs/device.md#what-it-costs-on-the-target",
    "Previewing a migration before shipping a firmware":
        "docs/release.md#previewing-a-migration-before-shipping-a-firmware",
    "Before a rollout": "docs/release.md#before-a-rollout",
    "Help, version and usage errors": "docs/release.md#help-version-and-usage-errors",
    "The prior format in short": "docs/prior-format.md#the-prior-format-in-short",
    "Building and installing": "docs/hacking.md#building-and-installing",
    "Packages": "docs/hacking.md#packages",
    "Cross-building and 32-bit": "docs/hacking.md#cross-building-and-32-bit",
    "Testing": "docs/hacking.md#testing",
    "Benchmarks": "docs/benchmarks.md#benchmarks",
    "Layout": "docs/hacking.md#layout",
}

# Options the documents name that belong to other tools, so no manual page
# of ours holds them.
FOREIGN_OPTIONS = {
    "--against": "bench/page_bench.py",
    "--arch": "scripts/size.sh",
    "--build": "cmake",
    "--install": "cmake",
    "--cflags": "pkg-config",
    "--libs": "pkg-config",
    "--offline": "systemd-analyze security",
    "--path": "systemd-escape",
    "--quick": "bench/run.sh",
    "--strict": "bench/run.sh",
}

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$")
HTML_LINK = re.compile(r"""\b(?:href|src)\s*=\s*["']([^"']*)["']""")
HTML_ID = re.compile(r"""<[a-zA-Z][^>]*\b(?:id|name)\s*=\s*["']([^"']+)["']""")
CODE_SPAN = re.compile(r"(`+)(?:.+?)\1")


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) \
                    and not line.strip()[len(m.group(1)):].strip():
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        yield number, line


def slug(heading):
    """GitHub's anchor for a heading's text: its rendered text in lower
    case, punctuation dropped, each space a hyphen."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = re.sub(r"<[^>]+>", "", text)
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"(^|\s)_+|_+(\s|$)", r"\1\2", text)
    out = []
    for c in text.lower():
        if c == " ":
            out.append("-")
        elif c in "-_" or c.isalnum() or unicodedata.category(c)[0] in "MN":
            out.append(c)
    return "".join(out)


def anchors(path):
    """Every anchor a Markdown file offers, repeated headings numbered as
    GitHub numbers them."""
    seen = {}
    found = set()
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for _, line in prose_lines(text):
        m = HEADING.match(line)
        if m:
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
        for a in HTML_ID.findall(line):
            found.add(a)
    return found


def links(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for number, line in prose_lines(text):
        line = CODE_SPAN.sub("", line)
        for target in INLINE_LINK.findall(line) + HTML_LINK.findall(line):
            yield number, target
        m = REFERENCE_DEF.match(line)
        if m:
            yield number, m.group(1)


def check_link(root, source, target):
    """What is wrong with one link from SOURCE, or None."""
    if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("//"):
        return None  # another site's; this test runs without a network
    path, _, fragment = target.partition("#")
    if path.startswith("/"):
        return "an absolute path, which GitHub resolves against its own site"
    dest = os.path.normpath(os.path.join(os.path.dirname(source), path)) if path else source
    if not os.path.realpath(dest).startswith(os.path.realpath(root) + os.sep):
        return "a path outside the project"
    if not os.path.exists(dest):
        return "no such file"
    if fragment:
        if not dest.endswith(".md"):
            return "a #fragment into a file that has no headings"
        if fragment not in anchors(dest):
            return "no heading with the anchor '%s' in %s" % (fragment, os.path.relpath(dest, root))
    return None


def documents(root):
    docs = [os.path.join(root, name) for name in sorted(os.listdir(root)) if name.endswith(".md")]
    docs_dir = os.path.join(root, "docs")
    docs += [os.path.join(docs_dir, name) for name in sorted(os.listdir(docs_dir)) if name.endswith(".md")]
    return docs


def problems(root):
    found = []
    for doc in documents(root):
        for number, target in links(doc):
            why = check_link(root, doc, target)
            if why:
                found.append("%s:%d: (%s): %s" % (os.path.relpath(doc, root), number, target, why))
    return found


def unknown_options(root):
    """The options the documents name that no manual page holds."""
    manuals = ""
    man_dir = os.path.join(root, "man")
    for name in sorted(os.listdir(man_dir)):
        with open(os.path.join(man_dir, name), encoding="utf-8") as f:
            # troff's hyphens as plain ones, its font changes gone
            manuals += re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", f.read()).replace("\\-", "-")
    known = set(OPTION.findall(manuals))
    found = []
    for doc in documents(root):
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for number, line in enumerate(text.split("\n"), 1):
            for option in OPTION.findall(line):
                if option not in known and option not in FOREIGN_OPTIONS:
                    found.append("%s:%d: %s is in no manual page (man/)"
                                 % (os.path.relpath(doc, root), number, option))
    return found


def self_test():
    """The checker on a tree of its own: every kind of broken link must be
    found, and nothing that is not broken."""
    cases = {
        "The unit's sandbox": "the-units-sandbox",
        "Help, version and usage errors": "help-version-and-usage-errors",
        "Cross-building and 32-bit": "cross-building-and-32-bit",
        "`morvane-preview` and `--fail-on`": "morvane-preview-and---fail-on",
        "A [linked](x.md) *word* and snake_case": "a-linked-word-and-snake_case",
        "Été à 64 bytes": "été-à-64-bytes",
    }
    for heading, want in cases.items():
        got = slug(heading)
        if got != want:
            sys.exit("doc_links_test: the anchor of %r is %r, not %r" % (heading, got, want))
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "docs"))
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write("# Top\n\n## Twice\n\n## Twice\n\n"
                    "[ok](docs/guide.md#a-section) [ok](#twice-1) [ok](#top) [ok](LICENSE)\n"
                    "[ok](https://example.invalid/x.md#nowhere) `[not a link](gone.md)`\n"
                    "[bad1](docs/gone.md) [bad2](docs/guide.md#gone) [bad3](#twice-2)\n"
                    "```\n[in code](gone-too.md)\n# not a heading\n```\n"
                    "[bad4](#not-a-heading) [bad5](LICENSE#x)\n"
                    "[ref]: docs/missing.md\n")
        with open(os.path.join(root, "docs", "guide.md"), "w") as f:
            f.write("# Guide\n\n## A section\n\n[ok](../README.md#twice) [bad6](README.md)\n"
                    "<a href=\"../README.md#nope\">bad7</a>\n")
        with open(os.path.join(root, "LICENSE"), "w") as f:
            f.write("x\n")
        os.mkdir(os.path.join(root, "man"))
        with open(os.path.join(root, "man", "tool.1"), "w") as f:
            f.write(".TP\n\\fB\\-\\-known\\fR \\fIFILE\\fR\n")
        with open(os.path.join(root, "docs", "options.md"), "w") as f:
            f.write("`tool --known`, `cmake --build`, and\n```\ntool --unknown\n```\n")
        got = problems(root) + unknown_options(root)
        want = ["docs/gone.md", "docs/guide.md#gone", "#twice-2", "#not-a-heading",
                "LICENSE#x", "docs/missing.md", "(README.md)", "../README.md#nope",
                "--unknown is in no manual page"]
        missed = [w for w in want if not any(w in p for p in got)]
        if missed or len(got) != len(want):
            sys.exit("doc_links_test: the checker's own tree: found %s, wanted one each for %s"
                     % (got, want))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: doc_links_test.py SOURCE_DIR")
    root = os.path.abspath(sys.argv[1])
    self_test()
    failures = problems(root) + unknown_options(root)
    for heading, home in HOMES.items():
        path, _, fragment = home.partition("#")
        if not os.path.exists(os.path.join(root, path)) or fragment not in anchors(os.path.join(root, path)):
            failures.append("the README's former heading %r has no home at %s" % (heading, home))
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        lines = f.read().count("\n")
    if lines > README_MAX_LINES:
        failures.append("README.md has %d lines, more than %d" % (lines, README_MAX_LINES))
    for failure in failures:
        print("doc_links_test: " + failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("doc_links_test: %d documents, every link, option and former README heading found"
          % len(documents(root)))


main()
