#!/usr/bin/env python3
"""Checks the Japanese texts against the glossary (common/glossary.h).

Usage: check-texts.py SOURCE_DIR
       check-texts.py --self-check

Every source file, manual page, example, desktop file, README.md and
ARCHITECTURE.md is read for a retired form:

- フォルダ without the long vowel mark (フォルダー is the term),
- ログイン (ログオン is the term; a Unix login name is ユーザー名),
- 節 for an INI section (セクション is the term),
- キーリング (鍵束, the word the program's messages use),
- "今は送信できなかった" (すぐには送信できなかった),
- in the program's sources, the profile's path glued on after a sentence's
  "。" as " (メールプロファイル: ...)": glossary::WithProfile() makes it a
  sentence of its own.

The fixed texts of the mail procedures and the settings window stand as they
are, byte for byte, whatever they use; they are taken out of a line before it
is checked. Mail written by users in the test files (their fixtures and the
bodies the tests quote) is not ours and is not checked.

Prints one line per problem and exits 1 when there is one.
"""
import os
import re
import sys
import tempfile

# The program's fixed texts: what the mail procedures report and what the
# settings window shows. Never reworded, so never held to the glossary.
FIXED_TEXTS = [
    "メールファイルが開けません。",
    "フィールドエラー",
    "署名ファイルが開けません。",
    "ログオンに失敗しました: ",
    "のアドレスが不明です。",
    "送信中にエラーが発生しました: ",
    "ログオフに失敗しました。: ",
    "署名 ",
    "署名をつける",
    "署名ファイル",
    "参照",
    "宛先別に送信する (複数)",
    "終了",
]

# Lines of users' mail in the tests (a mail body the fixtures share).
USER_MAIL = [
    "資料は「共有フォルダ」に置きました。",
]

RETIRED = [
    (re.compile("フォルダ(?!ー)"), "フォルダ: write フォルダー"),
    (re.compile("ログイン"), "ログイン: write ログオン (or ユーザー名)"),
    (re.compile("(?<![調季関])節"), "節: write セクション"),
    (re.compile("キーリング"), "キーリング: write 鍵束"),
    (re.compile("今は送信できなかった"),
     "今は送信できなかった: write すぐには送信できなかった"),
]

# Only the program's own code composes messages; tests quote what it says.
GLUED_PROFILE = (re.compile(r'" \(メールプロファイル: "'),
                 "the profile glued on after the sentence: use "
                 "glossary::WithProfile()")

CODE_DIRS = ["common", "mailfile", "settings", "startup", "submit", "window"]
OTHER_DIRS = ["data", "examples", "debian", "scripts", "bench", "tests"]
TOP_FILES = ["README.md", "ARCHITECTURE.md", "CMakeLists.txt"]
# Users' mail in the fixtures and fuzz corpora; builds; and the package
# build's staging trees under debian/ (copies of what is checked here).
SKIPPED_DIRS = {"fixtures", "fuzz", "build", ".git", "__pycache__", "tmp",
                ".debhelper", "tavrin", "tavrin-window"}
TEXT_ENDINGS = (".cpp", ".h", ".py", ".sh", ".md", ".txt", ".ini", ".1", ".5",
                ".desktop", ".service", ".timer", ".path", ".in", ".cmake",
                ".install", ".links", ".docs", ".examples", "control",
                "copyright", "rules", "changelog", "tavrin")


def files_under(root, folder):
    top = os.path.join(root, folder)
    for here, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
        for name in sorted(names):
            if name.endswith(TEXT_ENDINGS):
                yield os.path.join(here, name)


def problems_in(path, rel, code):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (UnicodeDecodeError, OSError):
        return []
    found = []
    for number, line in enumerate(lines, 1):
        for fixed in FIXED_TEXTS + USER_MAIL:
            line = line.replace(fixed, "")
        rules = RETIRED + ([GLUED_PROFILE] if code else [])
        for pattern, why in rules:
            if pattern.search(line):
                found.append("%s:%d: %s" % (rel, number, why))
    return found


def check(root):
    problems = []
    paths = [(os.path.join(root, f), True) for d in CODE_DIRS
             for f in files_under(root, d)]
    paths += [(os.path.join(root, f), False) for d in OTHER_DIRS
              for f in files_under(root, d)]
    paths += [(os.path.join(root, f), False) for f in TOP_FILES
              if os.path.exists(os.path.join(root, f))]
    for path, code in paths:
        rel = os.path.relpath(path, root)
        if rel in (os.path.join("scripts", "check-texts.py"),
                   os.path.join("common", "glossary.h")):
            continue  # they name the retired forms, to find or to replace
        problems += problems_in(path, rel, code)
    return problems


def self_check():
    """A tree with each retired form once and each fixed text once."""
    bad = {
        "submit/a.cpp": 'return "同じ名前のフォルダがあります。";\n',
        "submit/b.cpp": 'return "ログインできませんでした。";\n',
        "submit/c.cpp": 'return "節 [Mial] はありません。";\n',
        "submit/d.cpp": 'text + "を今は送信できなかったため";\n',
        "submit/e.cpp": 'text + " (メールプロファイル: " + path + ")";\n',
        "data/ja/f.5": "フォルダを作ります。\n",
        "README.md": "ログインしていないとき\n",
    }
    good = {
        "submit/g.cpp": 'return "同じ名前のフォルダーがあります。";\n'
                        'constexpr char k[] = "ログオンに失敗しました: ";\n'
                        'text = "メールファイルが開けません。";\n'
                        'return "セクション [Mial] はありません。";\n'
                        'return "季節と調節";\n',
        "tests/e2e/h_test.cpp": 'Contains(err, "(メールプロファイル: ")\n',
    }
    failed = False
    with tempfile.TemporaryDirectory() as root:
        for rel, text in list(bad.items()) + list(good.items()):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        reported = check(root)
        for rel in bad:
            if not any(p.startswith(rel + ":") for p in reported):
                print("self-check: %s has a retired form but was not "
                      "reported" % rel)
                failed = True
        for rel in good:
            for p in reported:
                if p.startswith(rel + ":"):
                    print("self-check: reported in a good file: " + p)
                    failed = True
    print("self-check: " + ("FAILED" if failed else "ok"))
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-check"]:
        return self_check()
    if len(argv) != 2 or argv[1].startswith("-"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
