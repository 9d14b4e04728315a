#!/usr/bin/python3
"""The settings window as a screen reader meets it, through AT-SPI.

Run on a display of its own with a session bus of its own:
  with_xvfb.sh dbus-run-session -- atspi_test.py TAVRIN_BINARY

Starts the real program in settings mode with Qt's AT-SPI bridge on, finds
it on the accessibility bus and checks each control's role and name, the
path field's label (Label1, 署名ファイル) and the focus on chkSign from the
start. Prints one line per problem; exits 1 when there is any.
"""
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

# (role, name, labelled by) of the window's accessible objects, in the
# order AT-SPI walks them.
EXPECTED = [
    ("dialog", "Tavrin V1.01", []),
    ("image", "Tavrin", []),
    ("label", "Tavrin for Outbox", []),
    ("separator", "", []),
    ("separator", "", []),
    ("label", "Tavrin for Linux の開発者", []),
    ("label", "https://tavrin.invalid/", []),
    ("panel", "署名", []),
    ("check box", "署名をつける", ["署名"]),
    ("label", "署名ファイル", ["署名"]),
    ("text", "署名ファイル", ["署名ファイル", "署名"]),
    ("push button", "参照", []),
    ("check box", "宛先別に送信する (複数)", []),
    ("push button", "終了", []),
]


def find_application(name, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name and app.childCount > 0:
                return app
        time.sleep(0.2)
    return None


def walk(node, rows):
    labels = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels += [relation.getTarget(i).name
                       for i in range(relation.getNTargets())]
    focused = node.getState().contains(pyatspi.STATE_FOCUSED)
    rows.append((node.getRoleName(), node.name, labels, focused))
    for child in node:
        walk(child, rows)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    environment = dict(os.environ)
    environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    environment.pop("QT_QPA_PLATFORM", None)
    with tempfile.TemporaryDirectory() as home:
        environment["XDG_CONFIG_HOME"] = home
        program = subprocess.Popen(["timeout", "-k", "5", "60", argv[1]],
                                   env=environment)
        try:
            app = find_application("tavrin", 30)
            if app is None:
                print("FAIL: tavrin is not on the accessibility bus")
                return 1
            # The window is there once its last control is.
            rows = []
            deadline = time.time() + 10
            while time.time() < deadline:
                rows = []
                for window in app:
                    walk(window, rows)
                if len(rows) >= len(EXPECTED):
                    break
                time.sleep(0.2)
        finally:
            program.terminate()
            program.wait(30)
    problems = []
    seen = [(role, name, labels) for role, name, labels, _ in rows]
    for i, expected in enumerate(EXPECTED):
        got = seen[i] if i < len(seen) else None
        if got is None or got[0] != expected[0] or got[1] != expected[1] or \
                got[2] != expected[2]:
            problems.append("row %d: %r, expected %r" % (i, got, expected))
    if len(seen) != len(EXPECTED):
        problems.append("%d objects, expected %d: %r" %
                        (len(seen), len(EXPECTED), seen))
    focused = [name for _, name, _, has in rows if has]
    if focused != ["署名をつける"]:
        problems.append("focused at the start: %r, not chkSign" % focused)
    for problem in problems:
        print("FAIL: " + problem)
    if not problems:
        print("atspi_test: %d objects as expected" % len(seen))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
