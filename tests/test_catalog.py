#!/usr/bin/env python3
"""The catalog's check fails on each kind of fault, and passes a sound catalog.

  test_catalog.py tools/catalog.py
"""
import os
import subprocess
import sys
import tempfile

HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'

SOURCES = {
    "code.cpp": 'AppendLocalized1(text, size, "Left behind: %1$s.", list);\n'
                'const char* t = N_("Drop .P31 file.");\n',
    "page.js": 'say(text("%1$s files: %2$s created", count, made));\n',
    "page.html": '<p data-l10n>Its caption is <q>Mandrast</q>.</p>'
                 '<progress aria-label="Under way" data-l10n-label></progress>\n',
}

SOUND = {
    "Left behind: %1$s.": "取り込まれないもの: %1$s。",
    "Drop .P31 file.": ".P31 ファイルをドロップしてください。",
    "%1$s files: %2$s created": "%1$s 個のファイル: %2$s 作成",
    "Its caption is %1$s.": "見出しは %1$s です。",
    "Under way": "変換中",
}


def po_text(entries):
    body = "".join(f'msgid "{english}"\nmsgstr "{japanese}"\n\n' for english, japanese in entries.items())
    return HEADER + body


def run_check(checker, folder, entries):
    with open(os.path.join(folder, "ja.po"), "w", encoding="utf-8") as po:
        po.write(po_text(entries))
    paths = [os.path.join(folder, name) for name in SOURCES]
    result = subprocess.run([sys.executable, checker, "check", os.path.join(folder, "ja.po")] + paths,
                            capture_output=True, text=True)
    return result.returncode, result.stdout


def main():
    checker = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, text in SOURCES.items():
            with open(os.path.join(folder, name), "w", encoding="utf-8") as source:
                source.write(text)
        cases = [("sound", SOUND, 0)]
        for english in SOUND:
            missing = dict(SOUND)
            del missing[english]
            cases.append((f"no entry for {english!r}", missing, 1))
            empty = dict(SOUND, **{english: ""})
            cases.append((f"empty translation of {english!r}", empty, 1))
        cases.append(("a placeholder lost", dict(SOUND, **{"%1$s files: %2$s created": "%1$s 個のファイル"}), 1))
        cases.append(("a placeholder renumbered",
                      dict(SOUND, **{"%1$s files: %2$s created": "%1$s 個: %1$s 作成"}), 1))
        cases.append(("a placeholder added", dict(SOUND, **{"Drop .P31 file.": "%1$s をドロップ"}), 1))
        cases.append(("placeholders reordered", dict(SOUND, **{"%1$s files: %2$s created": "%2$s / %1$s"}), 0))
        for name, entries, expected in cases:
            status, output = run_check(checker, folder, entries)
            if status != expected:
                failures += 1
                print(f"FAILED: {name}: status {status}, expected {expected}\n{output}")
            else:
                print(f"ok: {name}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
