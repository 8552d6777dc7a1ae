// Conversion between UTF-16, in which Windows holds names, and the UTF-8 byte
// strings that the programs pass around. Names on Windows need not be valid
// UTF-16: an unpaired surrogate is written as the three-byte sequence of its
// own value (the generalized UTF-8 of such names), so that every name the
// system can hold converts to bytes and back unchanged, and never to another
// name. Templates over the unit type: wchar_t on Windows, char16_t elsewhere.
#ifndef COMMON_UTF8_UTF16_H
#define COMMON_UTF8_UTF16_H

#include <cstddef>
#include <cstdint>

constexpr uint32_t SURROGATE_FIRST = 0xD800;
constexpr uint32_t TRAIL_SURROGATE_FIRST = 0xDC00;
constexpr uint32_t SURROGATE_LAST = 0xDFFF;
constexpr uint32_t SUPPLEMENTARY_FIRST = 0x10000;
constexpr uint32_t CODE_POINT_LAST = 0x10FFFF;

inline bool IsLeadSurrogate(uint32_t unit) {
    return unit >= SURROGATE_FIRST && unit < TRAIL_SURROGATE_FIRST;
}

inline bool IsTrailSurrogate(uint32_t unit) {
    return unit >= TRAIL_SURROGATE_FIRST && unit <= SURROGATE_LAST;
}

// The code point that starts at units[0], and how many units it takes: a
// surrogate pair joins into one, anything else stands for itself.
template <typename Unit>
uint32_t CodePointAt(const Unit* units, size_t* taken) {
    uint32_t unit = static_cast<uint16_t>(units[0]);
    uint32_t next = static_cast<uint16_t>(units[1]);
    if (IsLeadSurrogate(unit) && IsTrailSurrogate(next)) {
        *taken = 2;
        return SUPPLEMENTARY_FIRST + ((unit - SURROGATE_FIRST) << 10) + (next - TRAIL_SURROGATE_FIRST);
    }
    *taken = 1;
    return unit;
}

inline size_t Utf8Length(uint32_t codePoint) {
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < SUPPLEMENTARY_FIRST ? 3 : 4;
}

// Bytes that the first count units of a zero-terminated UTF-16 text take in
// UTF-8. count must not end between the two units of a surrogate pair.
template <typename Unit>
size_t Utf8LengthOf(const Unit* text, size_t count) {
    size_t length = 0;
    for (size_t at = 0; at < count;) {
        size_t taken = 0;
        length += Utf8Length(CodePointAt(text + at, &taken));
        at += taken;
    }
    return length;
}

// Converts a zero-terminated UTF-16 text to UTF-8. Returns 1, or 0 when the
// bytes and their terminator do not fit in capacity.
template <typename Unit>
int Utf16ToUtf8(const Unit* text, char* bytes, size_t capacity) {
    size_t written = 0;
    for (size_t at = 0; text[at] != 0;) {
        size_t taken = 0;
        uint32_t codePoint = CodePointAt(text + at, &taken);
        at += taken;
        size_t length = Utf8Length(codePoint);
        if (written + length >= capacity) {
            return 0;
        }
        static const uint8_t LEAD_MARKS[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
        for (size_t k = length - 1; k > 0; --k) {
            bytes[written + k] = static_cast<char>(0x80 | (codePoint & 0x3F));
            codePoint >>= 6;
        }
        bytes[written] = static_cast<char>(LEAD_MARKS[length] | codePoint);
        written += length;
    }
    if (capacity == 0) {
        return 0;
    }
    bytes[written] = '\0';
    return 1;
}

// Converts a zero-terminated UTF-8 text, as Utf16ToUtf8 writes it, to UTF-16.
// Returns 0 for bytes that are not of that form (a stray or missing
// continuation byte, an overlong form, a value above U+10FFFF, or the
// sequences of a lead and a trail surrogate one after the other, which would
// join into another character), and when the units and their terminator do
// not fit in capacity.
template <typename Unit>
int Utf8ToUtf16(const char* bytes, Unit* text, size_t capacity) {
    size_t written = 0;
    bool afterLoneLead = false;
    for (size_t at = 0; bytes[at] != '\0';) {
        uint32_t lead = static_cast<uint8_t>(bytes[at]);
        size_t continuations = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                                                : (lead & 0xF8) == 0xF0 ? 3 : 4;
        if (continuations == 4) {
            return 0;
        }
        static const uint32_t VALUE_MASKS[] = {0x7F, 0x1F, 0x0F, 0x07};
        static const uint32_t SHORTEST[] = {0, 0x80, 0x800, SUPPLEMENTARY_FIRST};
        uint32_t codePoint = lead & VALUE_MASKS[continuations];
        for (size_t k = 1; k <= continuations; ++k) {
            uint32_t next = static_cast<uint8_t>(bytes[at + k]);  // the terminator fails the test below
            if ((next & 0xC0) != 0x80) {
                return 0;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < SHORTEST[continuations] || codePoint > CODE_POINT_LAST ||
            (afterLoneLead && IsTrailSurrogate(codePoint))) {
            return 0;
        }
        afterLoneLead = IsLeadSurrogate(codePoint);
        at += continuations + 1;

        size_t units = codePoint >= SUPPLEMENTARY_FIRST ? 2 : 1;
        if (written + units >= capacity) {
            return 0;
        }
        if (units == 2) {
            codePoint -= SUPPLEMENTARY_FIRST;
            text[written++] = static_cast<Unit>(SURROGATE_FIRST + (codePoint >> 10));
            text[written++] = static_cast<Unit>(TRAIL_SURROGATE_FIRST + (codePoint & 0x3FF));
        } else {
            text[written++] = static_cast<Unit>(codePoint);
        }
    }
    if (capacity == 0) {
        return 0;
    }
    text[written] = 0;
    return 1;
}

#endif
