// Shift-JIS, as D88 disk names are written: ASCII, half-width katakana and
// the characters of JIS X 0208, read one character at a time.
#ifndef ORVENEL_SHIFT_JIS_H
#define ORVENEL_SHIFT_JIS_H

#include <cstddef>
#include <cstdint>

#include "shift_jis_table.h"

// The row of a lead byte in SHIFT_JIS_CHARACTERS, or -1.
inline int ShiftJisRow(uint8_t lead) {
    if (lead >= 0x81 && lead <= 0x9F) {
        return lead - 0x81;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return lead - 0xE0 + (0x9F - 0x81 + 1);
    }
    return -1;
}

// The column of a trail byte, or -1.
inline int ShiftJisColumn(uint8_t trail) {
    if (trail >= 0x40 && trail <= 0x7E) {
        return trail - 0x40;
    }
    if (trail >= 0x80 && trail <= 0xFC) {
        return trail - 0x80 + (0x7E - 0x40 + 1);
    }
    return -1;
}

// The character that starts at bytes (length of them left): its code point
// in *character, and the bytes it takes (1 or 2). 0 when the bytes there
// stand for no character: the first byte is then to be shown as it is.
inline size_t DecodeShiftJis(const uint8_t* bytes, size_t length, uint32_t* character) {
    uint8_t first = bytes[0];
    if (first < 0x80) {
        *character = first;
        return 1;
    }
    if (first >= 0xA1 && first <= 0xDF) {
        *character = 0xFF61 + (first - 0xA1u);  // half-width katakana
        return 1;
    }
    int row = ShiftJisRow(first);
    int column = length >= 2 ? ShiftJisColumn(bytes[1]) : -1;
    if (row < 0 || column < 0 || SHIFT_JIS_CHARACTERS[row][column] == 0) {
        return 0;
    }
    *character = SHIFT_JIS_CHARACTERS[row][column];
    return 2;
}

#endif
