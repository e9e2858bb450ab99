#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""page_bench.py SURVEY BARE_LIST N...: the survey's page of the first N
bare prior files of BARE_LIST, for each N: its bytes a dump against the
bound of 200, and, in headless Chromium, the time from navigation to a
device table ready, and to a search answered over every dump."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import devtools  # noqa: E402

survey, bare_list, sizes = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3:]]
dumps = open(bare_list).read().split()
work = tempfile.mkdtemp()
print("%-34s %12s %8s %7s %10s %10s %6s" % ("survey page", "bytes", "B/dump", "target", "load ms", "search ms",
                                            "result"))
browser = devtools.Browser()
try:
    for n in sizes:
        listing = os.path.join(work, "list")
        with open(listing, "w") as f:
            f.write("\n".join(dumps[:n]) + "\n")
        page = os.path.join(work, "page-%d.html" % n)
        subprocess.run([survey, "--from", listing, "--html", page], stdout=subprocess.DEVNULL, check=True)
        size = os.path.getsize(page)
        start = time.monotonic()
        browser.open("file://" + page, ready="document.body && document.body.dataset.ready === 'true'", seconds=600)
        load = (time.monotonic() - start) * 1000
        # A search that matches one dump in a hundred, answered when the
        # count of the rows shown changes.
        browser.js("document.querySelector('input[type=search]').focus()")
        before = browser.js("document.querySelector('[data-shown]').textContent")
        start = time.monotonic()
        browser.type("-00000")
        browser.wait_for("document.querySelector('[data-shown]').textContent !== %r" % before, "the search", 600)
        search = (time.monotonic() - start) * 1000
        per_dump = size / n
        result = "ok" if per_dump <= 200 else "MISS"
        print("%-34s %12d %8.1f %7s %10.0f %10.0f %6s" % ("page, %d bare files" % n, size, per_dump, "200",
                                                           load, search, result))
        os.unlink(page)
finally:
    browser.close()
    shutil.rmtree(work, ignore_errors=True)
