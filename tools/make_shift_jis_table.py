#!/usr/bin/env python3
"""Writes orvenel/shift_jis_table.h: the characters of JIS X 0208 by their
Shift-JIS byte pairs, taken from Python's own 'shift_jis' codec.

    python3 tools/make_shift_jis_table.py orvenel/shift_jis_table.h
"""
import sys

# Lead bytes of the two-byte characters, and the trail bytes that go with them.
LEADS = list(range(0x81, 0xA0)) + list(range(0xE0, 0xF0))
TRAILS = list(range(0x40, 0x7F)) + list(range(0x80, 0xFD))


def character(lead, trail):
    try:
        text = bytes([lead, trail]).decode("shift_jis")
    except UnicodeDecodeError:
        return 0
    if len(text) != 1 or ord(text) > 0xFFFF:
        return 0
    return ord(text)


def main():
    rows = []
    for lead in LEADS:
        values = [character(lead, trail) for trail in TRAILS]
        lines = []
        for start in range(0, len(values), 12):
            lines.append("        " + ", ".join("0x%04X" % value for value in values[start:start + 12]) + ",")
        rows.append("    {  // lead 0x%02X\n%s\n    }," % (lead, "\n".join(lines)))
    text = """// Made by tools/make_shift_jis_table.py from Python's 'shift_jis' codec: do
// not edit. The characters of JIS X 0208 by their Shift-JIS byte pairs.
#ifndef ORVENEL_SHIFT_JIS_TABLE_H
#define ORVENEL_SHIFT_JIS_TABLE_H

#include <cstdint>

// Lead bytes 0x81 to 0x9F, then 0xE0 to 0xEF, each a row.
constexpr int SHIFT_JIS_LEADS = %d;
// Trail bytes 0x40 to 0x7E, then 0x80 to 0xFC, each a column.
constexpr int SHIFT_JIS_TRAILS = %d;

// The character's code point (all in the Basic Multilingual Plane), or 0
// where the pair stands for none.
constexpr uint16_t SHIFT_JIS_CHARACTERS[SHIFT_JIS_LEADS][SHIFT_JIS_TRAILS] = {
%s
};

#endif
""" % (len(LEADS), len(TRAILS), "\n".join(rows))
    with open(sys.argv[1], "w", encoding="ascii", newline="\n") as out:
        out.write(text)


if __name__ == "__main__":
    main()
