#!/usr/bin/env python3
"""Checks the include rules of the layers (see ARCHITECTURE.md).

Every rule is a folder rule: what a folder may include of ours is decided
by the longest folder of ALLOWED that holds the file.

- common/ includes nothing of ours outside common/;
- mailfile/ and settings/ include only common/ (and themselves);
- window/ (the window library, libtavrin-qt.so) includes common/, settings/
  and itself;
- submit/smtp/ (the SMTP client) only common/ and itself;
- submit/transport/ common/, submit/smtp/ and itself;
- submit/queue/ common/, submit/transport/ and itself;
- submit/address/ common/ and itself; submit/compose/ common/,
  submit/address/ and itself;
- submit/ itself everything of submit/, common/ and mailfile/, never
  settings/, window/ or startup/;
- startup/ may include every layer but window/: the program links no Qt
  and reaches the window library through common/qt_entries.h alone;
- window/ is included only from window/, its tests (tests/window/) and
  the test helpers (tests/support/);
- only *_qt files (and their *_qt_test tests) include Qt, anywhere in the
  tree.

Usage: check-includes.py [ROOT]    (default: the repository this script is in)
       check-includes.py --self-check
Prints one line per broken rule (FILE:LINE: ...) and exits 1 when there is
any, 0 when there is none.
"""
import os
import re
import sys
import tempfile

LAYERS = ("common", "mailfile", "settings", "window", "submit", "startup")
SOURCE_SUFFIXES = (".h", ".cpp")
SKIPPED_TOP = ("build", ".git", "out")

# What each folder may include of ours, by the include's first path part(s).
# The longest matching folder prefix decides.
ALLOWED = {
    "common": ("common/",),
    "mailfile": ("common/", "mailfile/"),
    "settings": ("common/", "settings/"),
    "window": ("common/", "settings/", "window/"),
    "submit": ("common/", "mailfile/", "submit/"),
    "submit/smtp": ("common/", "submit/smtp/"),
    "submit/transport": ("common/", "submit/smtp/", "submit/transport/"),
    "submit/queue": ("common/", "submit/transport/", "submit/queue/"),
    "submit/address": ("common/", "submit/address/"),
    "submit/compose": ("common/", "submit/address/", "submit/compose/"),
    "startup": tuple(layer + "/" for layer in LAYERS if layer != "window"),
}
# The window library's folder, and the only folders that may include it.
WINDOW = "window/"
WINDOW_USERS = ("window", "tests/window", "tests/support")

OURS = re.compile(r'^\s*#\s*include\s*"((?:%s)/[^"]+)"' % "|".join(LAYERS))
QT = re.compile(r"^\s*#\s*include\s*<(Q[A-Za-z0-9_]*|Qt[A-Za-z0-9_]*/[^>]*|"
                r"qpa/[^>]*)>")


def is_qt_file(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    return stem.endswith("_qt") or stem.endswith("_qt_test")


def source_files(root):
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == ".":
            dirs[:] = [d for d in dirs
                       if d not in SKIPPED_TOP and not d.startswith("build")]
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_folder, name))


def RuleFolder(folder):
    """The longest folder of ALLOWED that holds folder."""
    parts = folder.split("/")
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in ALLOWED:
            return candidate
    return parts[0]


def check_file(root, rel):
    problems = []
    parts = rel.split(os.sep)
    layer = parts[0] if parts[0] in LAYERS else None
    folder = "/".join(parts[:-1])
    with open(os.path.join(root, rel), encoding="utf-8",
              errors="replace") as f:
        for number, line in enumerate(f, 1):
            where = "%s:%d" % (rel, number)
            if QT.match(line) and not is_qt_file(rel):
                problems.append("%s: includes Qt (%s) but the file's name "
                                "does not end in _qt" % (where, line.strip()))
            match = OURS.match(line)
            if not match:
                continue
            target = match.group(1)
            if target.startswith(WINDOW) and not any(
                    folder == user or folder.startswith(user + "/")
                    for user in WINDOW_USERS):
                problems.append("%s: only window/ and its tests may "
                                "include %s" % (where, target))
                continue
            if layer is None:
                continue
            rule = RuleFolder(folder)
            if not target.startswith(ALLOWED[rule]):
                problems.append("%s: %s/ may not include %s" %
                                (where, rule, target))
    return problems


def check_tree(root):
    problems = []
    for rel in source_files(root):
        problems.extend(check_file(root, rel))
    return problems


def self_check():
    """Every rule catches a file that breaks it, and a clean tree passes."""
    bad = {
        "common/a.cpp": '#include "mailfile/mail_file.h"\n',
        "mailfile/a.cpp": '#include "submit/address/address.h"\n',
        "settings/a.cpp": '#include "submit/mail_profile.h"\n',
        "settings/b.cpp": '#include "startup/exit_status.h"\n',
        "submit/a.cpp": '#include "settings/settings_file.h"\n',
        "submit/address/a.cpp": '#include "startup/startup.h"\n',
        "submit/transport/a.cpp": '#include "submit/compose/message_compose.h"\n',
        "common/plain.cpp": "#include <QString>\n",
        "tests/common/plain_test.cpp": "#include <QtWidgets/QWidget>\n",
        "submit/smtp/a.cpp": '#include "submit/transport/transport.h"\n',
        "submit/transport/b.cpp": '#include "submit/mail_profile.h"\n',
        "submit/transport/c.cpp": '#include "submit/queue/queue_store.h"\n',
        "submit/queue/a.cpp": '#include "submit/mail_profile.h"\n',
        "submit/queue/b.cpp": '#include "submit/smtp/client.h"\n',
        "submit/address/b.cpp": '#include "submit/compose/rfc2047.h"\n',
        "startup/a_box.cpp": '#include "window/report_box.h"\n',
        "settings/b_window.cpp": '#include "window/settings_window_qt.h"\n',
        "tests/settings/plain_test.cpp": '#include "window/display.h"\n',
        "window/a_qt.cpp": '#include "submit/mail_profile.h"\n',
    }
    good = {
        "common/a.cpp": '#include "common/text.h"\n#include <string>\n',
        "common/box_qt.cpp": "#include <QMessageBox>\n",
        "mailfile/a.cpp": '#include "common/text.h"\n#include "mailfile/b.h"\n',
        "settings/a.cpp": '#include "common/ini_file.h"\n',
        "submit/transport/a.cpp":
            '#include "submit/transport/transport.h"\n'
            '#include "submit/smtp/client.h"\n#include "common/text.h"\n',
        "submit/a.cpp": '#include "submit/queue/outbox.h"\n'
                        '#include "submit/mail_profile.h"\n'
                        '#include "mailfile/m.h"\n',
        "submit/compose/a.cpp": '#include "submit/address/address.h"\n',
        "startup/a.cpp": '#include "settings/settings_window.h"\n'
                         '#include "submit/mail_session.h"\n',
        "tests/settings/window_qt_test.cpp": "#include <QTest>\n",
        "tests/submit/a_test.cpp": '#include "startup/startup.h"\n',
        "submit/smtp/b.cpp":
            '#include "submit/smtp/client.h"\n'
            '#include "common/unique_fd.h"\n',
        "submit/queue/queue_store.cpp":
            '#include "submit/queue/queue_envelope.h"\n',
        "submit/queue/queueing_transport.cpp":
            '#include "submit/queue/queue_store.h"\n'
            '#include "submit/transport/transport.h"\n',
        "window/window_qt.cpp": '#include "window/report_box.h"\n'
                                '#include "settings/settings_window.h"\n'
                                '#include "common/qt_entries.h"\n',
        "tests/window/window_qt_test.cpp": '#include "window/display.h"\n',
        "startup/mode.cpp": '#include "common/qt_entries.h"\n'
                            '#include "settings/settings_window.h"\n',
    }
    failed = False
    with tempfile.TemporaryDirectory() as root:
        for rel, text in bad.items():
            path = os.path.join(root, "bad", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        for rel, text in good.items():
            path = os.path.join(root, "good", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        found = check_tree(os.path.join(root, "bad"))
        for rel in bad:
            if not any(p.startswith(rel + ":") for p in found):
                print("self-check: %s breaks a rule but was not reported" % rel)
                failed = True
        if len(found) != len(bad):
            print("self-check: %d problems reported for %d bad files: %s" %
                  (len(found), len(bad), found))
            failed = True
        for problem in check_tree(os.path.join(root, "good")):
            print("self-check: reported in a clean tree: " + problem)
            failed = True
    print("self-check: " + ("FAILED" if failed else "ok"))
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-check"]:
        return self_check()
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__.strip().split("\n\n")[-2], file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    problems = check_tree(root)
    for problem in problems:
        print(problem)
    if problems:
        print("include rules: %d broken (see ARCHITECTURE.md)" % len(problems))
        return 1
    print("include rules: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
