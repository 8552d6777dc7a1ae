#!/usr/bin/env python3
"""The message catalog: po/ja.po, keyed by the English texts.

  catalog.py header PO OUT        the C++ table the programs look texts up in
  catalog.py script PO OUT        the same as a script for the page
  catalog.py check PO SOURCE...   fails when a marked text has no translation,
                                  or when a translation's placeholders differ
                                  from its English text's

C++ sources mark texts by N_(...), Localized(...), LocalizedIn(...) and the
AppendLocalized... calls: every string literal among their arguments is a
text. Scripts mark them by text(...). In HTML, an element with a data-l10n
attribute is one text: its own words, each child element a placeholder in
turn (%1$s, %2$s, ...); an aria-label beside data-l10n-label is one too.
"""
import html.parser
import json
import re
import sys

ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}


def unquote(literal):
    """The text of a C or JavaScript string literal, quotes included."""
    out = []
    body = literal[1:-1]
    k = 0
    while k < len(body):
        if body[k] == "\\":
            k += 1
            out.append(ESCAPES.get(body[k], body[k]))
        else:
            out.append(body[k])
        k += 1
    return "".join(out)


def read_po(path):
    """The catalog's entries, as {English: translation}."""
    entries = {}
    current = None
    field = None
    fields = {}

    def finish():
        if "msgid" in fields and fields["msgid"] != "":
            entries[fields["msgid"]] = fields.get("msgstr", "")

    with open(path, encoding="utf-8") as po:
        for number, line in enumerate(po, 1):
            line = line.strip()
            if line == "" or line.startswith("#"):
                if line == "" and fields:
                    finish()
                    fields = {}
                continue
            match = re.match(r'^(msgid|msgstr)\s+(".*")$', line)
            if match:
                if match.group(1) == "msgid" and fields:
                    finish()
                    fields = {}
                field = match.group(1)
                fields[field] = unquote(match.group(2))
            elif line.startswith('"') and field is not None:
                fields[field] += unquote(line)
            else:
                sys.exit(f"{path}:{number}: not understood: {line}")
    if fields:
        finish()
    return entries


def placeholders(text):
    """The placeholders of a text, numbered: an unnumbered %s is the next."""
    found = []
    following = 0
    for match in re.finditer(r"%(?:([1-9])\$)?s|%%", text):
        if match.group(0) == "%%":
            continue
        if match.group(1) is None:
            following += 1
            found.append(following)
        else:
            found.append(int(match.group(1)))
    return sorted(found)


def c_literal(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        character = chr(byte)
        if character in '"\\':
            out.append("\\" + character)
        elif character == "\n":
            out.append("\\n")
        elif 0x20 <= byte < 0x7F and character != "?":
            out.append(character)
        else:
            # Octal, so that no following digit or letter is taken into it.
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def write_header(entries, out):
    translated = sorted((english.encode("utf-8"), english, japanese)
                        for english, japanese in entries.items() if japanese != "")
    lines = ["// Made by tools/catalog.py from po/ja.po: do not edit.",
             "#ifndef CATALOG_JA_H", "#define CATALOG_JA_H", "",
             "struct CatalogEntry {", "    const char* english;", "    const char* translated;", "};", "",
             "// Sorted by the English texts' bytes.",
             "static const CatalogEntry JAPANESE_CATALOG[] = {"]
    for _, english, japanese in translated:
        lines.append(f"    {{{c_literal(english)},\n     {c_literal(japanese)}}},")
    lines += ["};", "", "#endif", ""]
    out.write("\n".join(lines))


def write_script(entries, out):
    table = {english: japanese for english, japanese in sorted(entries.items()) if japanese != ""}
    out.write("// Made by tools/catalog.py from po/ja.po: do not edit.\n")
    out.write("var JAPANESE_CATALOG = " + json.dumps(table, ensure_ascii=False, indent=0, sort_keys=True) + ";\n")


LITERAL = r'"(?:[^"\\\n]|\\.)*"'
C_MARKS = re.compile(r"\b(N_|Localized|LocalizedIn|AppendLocalized\w*)\(")
SCRIPT_MARKS = re.compile(r"\btext\(")


def marked_in_code(source, marks, quote_pattern):
    """The texts among the arguments of each marked call."""
    texts = []
    for match in marks.finditer(source):
        depth = 1
        k = match.end()
        pieces = []
        while k < len(source) and depth > 0:
            character = source[k]
            if character in "\"'" and (character == '"' or quote_pattern == "'"):
                literal = re.match(r'"(?:[^"\\\n]|\\.)*"' if character == '"' else r"'(?:[^'\\\n]|\\.)*'",
                                   source[k:])
                pieces.append(unquote(literal.group(0)))
                k += len(literal.group(0))
                continue
            if character == "(":
                depth += 1
            elif character == ")":
                depth -= 1
            elif character == "," and depth == 1:
                if pieces:
                    texts.append("".join(pieces))
                pieces = []
            elif character == "/" and source[k:k + 2] == "//":
                k = source.index("\n", k)
                continue
            elif not character.isspace() and pieces and depth == 1:
                # Something else joins the literals: not one text.
                texts.append("".join(pieces))
                pieces = []
            k += 1
        if pieces:
            texts.append("".join(pieces))
    return texts


class PageTexts(html.parser.HTMLParser):
    """The texts of a page's data-l10n elements and labels."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.texts = []
        self.open = []  # [text so far, placeholders so far, depth] of each data-l10n element

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if "data-l10n-label" in attributes:
            self.texts.append(attributes["aria-label"])
        if tag in ("meta", "link", "input", "br"):
            return
        if self.open:
            top = self.open[-1]
            if top[2] == 0:
                top[1] += 1
                top[0] += f"%{top[1]}$s"
            top[2] += 1
        if "data-l10n" in attributes:
            self.open.append(["", 0, 0])

    def handle_endtag(self, tag):
        if not self.open:
            return
        top = self.open[-1]
        if top[2] == 0:
            self.texts.append(top[0])
            self.open.pop()
        else:
            top[2] -= 1

    def handle_data(self, data):
        if self.open and self.open[-1][2] == 0:
            self.open[-1][0] += data


def marked_texts(path):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    if path.endswith((".cpp", ".h")):
        return marked_in_code(text, C_MARKS, '"')
    if path.endswith(".js"):
        return marked_in_code(text, SCRIPT_MARKS, "'")
    if path.endswith(".html"):
        page = PageTexts()
        page.feed(text)
        return page.texts
    sys.exit(f"{path}: no marks known for this kind of file")


def check(entries, sources):
    faults = []
    marked = {}
    for path in sources:
        for text in marked_texts(path):
            marked.setdefault(text, path)
    for text, path in sorted(marked.items()):
        if entries.get(text, "") == "":
            faults.append(f"{path}: no Japanese text for {text!r}")
    for english, japanese in sorted(entries.items()):
        if japanese != "" and placeholders(english) != placeholders(japanese):
            faults.append(f"po: placeholders differ: {english!r} {placeholders(english)} -> "
                          f"{japanese!r} {placeholders(japanese)}")
    for english in sorted(set(entries) - set(marked)):
        print(f"note: not marked anywhere: {english!r}")
    for fault in faults:
        print(fault)
    print(f"{len(marked)} marked texts, {len(entries)} in the catalog, {len(faults)} faults")
    return 1 if faults else 0


def main():
    action, po = sys.argv[1], sys.argv[2]
    entries = read_po(po)
    if action == "header":
        with open(sys.argv[3], "w", encoding="utf-8") as out:
            write_header(entries, out)
    elif action == "script":
        with open(sys.argv[3], "w", encoding="utf-8") as out:
            write_script(entries, out)
    elif action == "check":
        sys.exit(check(entries, sys.argv[3:]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
