#!/usr/bin/env python3
"""Checks that every CTest label the README names selects at least one test.

Usage: check-labels.py [--not-built LABEL]... CTEST BUILD_DIR README
The labels are the words after "-L" in the README's `ctest ... -L LABEL`
commands; a label given with --not-built belongs to tests this build leaves
out (the benchmarks in a build without them) and is not looked for. Prints one line per label with its number of tests and exits 1
when a label selects none or the README names no label at all.
"""
import re
import subprocess
import sys

LABEL = re.compile(r"`ctest\b[^`]*?\s-L\s+([A-Za-z0-9_]+)[^`]*`")
TOTAL = re.compile(r"^Total Tests:\s*(\d+)", re.MULTILINE)


def main(argv):
    args = argv[1:]
    not_built = set()
    while len(args) >= 2 and args[0] == "--not-built":
        not_built.add(args[1])
        args = args[2:]
    if len(args) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    ctest, build, readme = args
    with open(readme, encoding="utf-8") as f:
        labels = sorted(set(LABEL.findall(f.read())) - not_built)
    if not labels:
        print("%s names no `ctest -L LABEL` command" % readme)
        return 1
    failed = False
    for label in labels:
        listing = subprocess.run(
            [ctest, "--test-dir", build, "-N", "-L", "^%s$" % label],
            capture_output=True, text=True, timeout=120)
        match = TOTAL.search(listing.stdout)
        count = int(match.group(1)) if match else 0
        print("label %s: %d tests" % (label, count))
        if listing.returncode != 0 or count == 0:
            print("label %s, named in %s, selects no test" % (label, readme))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
