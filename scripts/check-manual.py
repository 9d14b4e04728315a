#!/usr/bin/env python3
"""Checks the manual pages and the example profile against the program.

Usage: check-manual.py SOURCE_DIR

- Every section and key that the mail profile knows (the table in
  submit/mail_profile.cpp) is described in mailprofile.ini(5), English and
  Japanese (".SS [Section]", then ".BI key="), and written in
  examples/mailprofile.ini ("key=" or, for an optional one, ";key=").
- The Japanese pages have the sections (.SH, .SS) and items (.TP) of the
  English ones, the same count of each.
- man renders each page without a warning, as lintian runs it.

Prints one line per problem and exits 1 when there is one.
"""
import os
import re
import subprocess
import sys

PAGES = ["tavrin.1", "mailprofile.ini.5"]


def known_keys(source_dir):
    """The sections and keys of KnownSections() in submit/mail_profile.cpp."""
    path = os.path.join(source_dir, "submit", "mail_profile.cpp")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find("KnownSections()")
    end = text.find("return sections;", start)
    if start < 0 or end < 0:
        raise SystemExit("%s: no KnownSections() table" % path)
    table = {}
    for name, keys in re.findall(r'\{"(\w+)",\s*\{([^}]*)\}', text[start:end]):
        table[name] = re.findall(r'"(\w+)"', keys)
    if not table:
        raise SystemExit("%s: KnownSections() lists no section" % path)
    return table


def described_keys(page_text):
    """Section name -> keys, from the .SS [Section] and .BI key= lines."""
    described = {}
    section = None
    for line in page_text.splitlines():
        m = re.match(r"\.SS \[(\w+)\]", line)
        if m:
            section = m.group(1)
            described[section] = []
            continue
        if line.startswith(".SS ") or line.startswith(".SH "):
            section = None
            continue
        m = re.match(r"\.BI (\w+)= ", line)
        if m and section:
            described[section].append(m.group(1))
    return described


def example_keys(text):
    described = {}
    section = None
    for line in text.splitlines():
        m = re.match(r"\[(\w+)\]$", line)
        if m:
            section = m.group(1)
            described[section] = []
            continue
        m = re.match(r";?(\w+)=", line)
        if m and section:
            described[section].append(m.group(1))
    return described


def compare(where, table, described, problems):
    for section, keys in table.items():
        if section not in described:
            problems.append("%s: no section [%s]" % (where, section))
            continue
        for key in keys:
            if key not in described[section]:
                problems.append("%s: [%s] lacks %s=" % (where, section, key))
    for section, keys in described.items():
        for key in keys:
            if key not in table.get(section, []):
                problems.append("%s: [%s] %s= is no key of the profile"
                                % (where, section, key))


def structure(text):
    return [sum(1 for line in text.splitlines() if line.startswith(macro))
            for macro in (".SH ", ".SS ", ".TP")]


def man_warnings(path):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    run = subprocess.run(
        ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        text=True, timeout=60)
    return run.stderr.strip() or (
        "" if run.returncode == 0 else "man exited %d" % run.returncode)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source_dir = argv[1]
    data = os.path.join(source_dir, "data")
    table = known_keys(source_dir)
    problems = []
    texts = {}
    for page in PAGES:
        for folder in ("", "ja"):
            path = os.path.join(data, folder, page)
            with open(path, encoding="utf-8") as f:
                texts[(folder, page)] = f.read()
            warnings = man_warnings(path)
            if warnings:
                problems.append("%s: %s" % (path, warnings))
        english = structure(texts[("", page)])
        japanese = structure(texts[("ja", page)])
        if english != japanese:
            problems.append(
                "ja/%s has %s .SH/.SS/.TP, %s has %s"
                % (page, japanese, page, english))
    for folder in ("", "ja"):
        compare(os.path.join("data", folder, "mailprofile.ini.5"), table,
                described_keys(texts[(folder, "mailprofile.ini.5")]),
                problems)
    with open(os.path.join(source_dir, "examples", "mailprofile.ini"),
              encoding="utf-8") as f:
        compare("examples/mailprofile.ini", table, example_keys(f.read()),
                problems)
    for problem in problems:
        print(problem)
    count = sum(len(keys) for keys in table.values())
    print("%d sections, %d keys, %d pages: %d problems"
          % (len(table), count, 2 * len(PAGES), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
