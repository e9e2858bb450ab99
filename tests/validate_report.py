#!/usr/bin/python3

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""validate_report.py SCHEMA [FILE...]: checks that each FILE (one JSON
document, or with --lines one a line; standard input without FILE) parses
as strict JSON, which refuses raw control characters in strings as RFC 8259
does, and is valid against SCHEMA. Prints each fault and exits 1 on any."""
import json
import sys

import jsonschema


def main(argv):
    lines = "--lines" in argv
    args = [a for a in argv[1:] if a != "--lines"]
    with open(args[0], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = 0
    sources = args[1:] or ["-"]
    for source in sources:
        data = sys.stdin.buffer.read() if source == "-" else open(source, "rb").read()
        texts = data.split(b"\n") if lines else [data]
        for number, raw in enumerate(texts, 1):
            if lines and not raw:
                continue
            where = f"{source}:{number}" if lines else source
            try:
                doc = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                print(f"{where}: not strict JSON: {error}")
                faults += 1
                continue
            for error in validator.iter_errors(doc):
                print(f"{where}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
                faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
