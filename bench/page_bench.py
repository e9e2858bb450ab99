#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""page_bench.py [--against OLD_SURVEY] SURVEY BARE_LIST N...: the survey's
page of the first N bare prior files of BARE_LIST, for each N: its bytes a
dump against the bound of 200, and, in headless Chromium, the time from
navigation to a device table ready, and to a search answered over every
dump.

With --against, the page of another build (an earlier one) is measured too,
in the same browser and alternating with this build's, each time the median
of a few rounds, and each figure is given as this build's over the other's."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import devtools  # noqa: E402

args = sys.argv[1:]
against = None
if args[:1] == ["--against"]:
    against, args = args[1], args[2:]
survey, bare_list, sizes = args[0], args[1], [int(n) for n in args[2:]]
dumps = open(bare_list).read().split()
work = tempfile.mkdtemp()
rounds = 9 if against else 1
print("%-34s %12s %8s %7s %10s %10s %6s" % ("survey page", "bytes", "B/dump", "target", "load ms", "search ms",
                                            "result"))


# Each page records, by its own clock, when its table is ready (from the
# navigation's start) and when a search has been answered and laid out
# (from the input event), so that neither the protocol's round trips nor
# the polling count.
clocks = """
new MutationObserver((_, o) => {
  if (!document.body || document.body.dataset.ready !== 'true') return;
  window.__ready = performance.now();
  o.disconnect();
}).observe(document, {attributes: true, subtree: true, attributeFilter: ['data-ready']});
"""
search_clock = """(() => {
  const input = document.querySelector('input[type=search]');
  window.__typed = null; window.__answered = null;
  input.addEventListener('input', () => { if (window.__typed === null) window.__typed = performance.now(); },
    {capture: true, once: true});
  new MutationObserver((_, o) => {
    o.disconnect();
    document.body.offsetHeight;  // the rows laid out
    window.__answered = performance.now();
  }).observe(document.querySelector('[data-shown]'), {childList: true, characterData: true, subtree: true});
})()"""


def measure(browser, page):
    """The time to the table ready, and to a search answered, in ms."""
    browser.open("file://" + page, ready="document.body && document.body.dataset.ready === 'true'", seconds=600)
    load = browser.js("window.__ready")
    # The table's section open and laid out first, as a reader has it
    # when they type.
    browser.js("(() => { const d = document.querySelector('details[data-section=devices]'); if (d) d.open = true;"
               " document.querySelector('input[type=search]').focus();"
               " return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); })()")
    # Searches that each match about one dump in a hundred, the median of
    # them: the first alone swings with the collection of what loading
    # left.
    searches = []
    for query in ("-00000", "-00001", "-00002", "-00003", "-00004"):
        browser.js("document.querySelector('input[type=search]').value = ''")
        browser.js(search_clock)
        browser.type(query)
        browser.wait_for("window.__answered !== null", "the search", 600)
        searches.append(browser.js("window.__answered - window.__typed"))
    return load, statistics.median(searches)


browser = devtools.Browser()
browser.send("Page.addScriptToEvaluateOnNewDocument", source=clocks)
try:
    for n in sizes:
        listing = os.path.join(work, "list")
        with open(listing, "w") as f:
            f.write("\n".join(dumps[:n]) + "\n")
        builds = [("", survey)] + ([(" (against)", against)] if against else [])
        pages, times = {}, {}
        for label, binary in builds:
            pages[label] = os.path.join(work, "page-%d%s.html" % (n, "-old" if label else ""))
            subprocess.run([binary, "--from", listing, "--html", pages[label]], stdout=subprocess.DEVNULL, check=True)
            times[label] = []
        for _ in range(rounds):
            for label, _binary in builds:
                times[label].append(measure(browser, pages[label]))
        figures = {}
        for label, _binary in builds:
            size = os.path.getsize(pages[label])
            load = statistics.median(t[0] for t in times[label])
            search = statistics.median(t[1] for t in times[label])
            figures[label] = (size, load, search)
            per_dump = size / n
            result = "ok" if per_dump <= 200 else "MISS"
            print("%-34s %12d %8.1f %7s %10.0f %10.0f %6s" % ("page, %d bare files%s" % (n, label), size, per_dump,
                                                               "200", load, search, result))
        if against:
            new, old = figures[""], figures[" (against)"]
            print("%-34s %12.2f %8s %7s %10.2f %10.2f" % ("  this build / the other", new[0] / old[0], "", "",
                                                           new[1] / old[1], new[2] / max(old[2], 1)))
        for page in pages.values():
            os.unlink(page)
finally:
    browser.close()
    shutil.rmtree(work, ignore_errors=True)
