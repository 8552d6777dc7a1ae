/*
 * Builds zero-terminated report text by appending pieces to a caller's buffer, each bounded by its
 * capacity: plain text, comma-grouped numbers, runs of indices, and raw bytes made printable.
 * Every append finds the current end with strlen, so the buffer must already hold terminated text
 * shorter than capacity. AppendPrintable keeps well-formed, non-control UTF-8 characters and
 * escapes every other byte. AppendLabelledLine takes a line that need not be terminated, bounds it
 * in a static buffer, and passes it and its optional prefixes through AppendPrintable.
 */
#include "report_text.h"

#include <cstdio>
#include <cstring>

// Truncates rather than fails: with capacity 8 and text "abc", room is 4, so appending "defgh"
// leaves "abcdefg".
void AppendText(char* text, size_t capacity, const char* more) {
    if (capacity == 0) {
        return;
    }
    size_t length = strlen(text);
    size_t room = capacity - 1 - length;
    size_t taken = strlen(more);
    if (taken > room) {
        taken = room;
    }
    memcpy(text + length, more, taken);
    text[length + taken] = '\0';
}

void AppendNumber(char* text, size_t capacity, uint64_t value) {
    // 20 digits and 6 commas at most, filled from the end.
    char digits[32];
    size_t at = sizeof digits - 1;
    digits[at] = '\0';
    int inGroup = 0;
    // The do loop writes "0" for zero; a comma goes in before every fourth digit, so 1234567
    // becomes "1,234,567".
    do {
        if (inGroup == 3) {
            digits[--at] = ',';
            inGroup = 0;
        }
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
        ++inGroup;
    } while (value != 0);
    AppendText(text, capacity, digits + at);
}

void AppendRanges(char* text, size_t capacity, const bool* members, size_t count, size_t stride) {
    bool first = true;
    for (size_t start = 0; start < count; ++start) {
        // Members at indices stride apart form one run, printed once from its first member: with
        // stride 1 and members 2, 3, 4, 7 the text is "2-4, 7".
        if (!members[start] || (start >= stride && members[start - stride])) {
            continue;  // not a member, or one that a run has already taken
        }
        size_t last = start;
        while (last + stride < count && members[last + stride]) {
            last += stride;
        }
        AppendText(text, capacity, first ? "" : ", ");
        AppendNumber(text, capacity, start);
        if (last != start) {
            AppendText(text, capacity, "-");
            AppendNumber(text, capacity, last);
        }
        first = false;
    }
}

// The length of the well-formed UTF-8 character at bytes (1 to 4), or 0 when
// it is none: a stray continuation byte, a cut-off sequence, an overlong form,
// a surrogate or a value past U+10FFFF.
static size_t CharacterLength(const unsigned char* bytes) {
    unsigned char lead = bytes[0];
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    // A zero terminator fails this test, so a cut-off sequence is never read past its end.
    for (size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    unsigned char second = length > 1 ? bytes[1] : 0;
    // These second-byte limits reject overlong three- and four-byte forms, surrogates (lead 0xED)
    // and values above U+10FFFF (lead 0xF4).
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

static const char* NamedEscape(unsigned char byte) {
    switch (byte) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case 0x1B: return "\\e";
        default: return nullptr;
    }
}

void AppendPrintable(char* text, size_t capacity, const char* raw) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(raw);
    while (*cursor != '\0') {
        size_t length = CharacterLength(cursor);
        // C0 controls, DEL, and the C1 controls (U+0080 to U+009F) that some
        // terminals obey too.
        bool control = length == 1 ? *cursor < 0x20 || *cursor == 0x7F
                                   : length == 2 && cursor[0] == 0xC2 && cursor[1] < 0xA0;
        char piece[16];
        if (length != 0 && !control) {
            memcpy(piece, cursor, length);
            piece[length] = '\0';
        } else {
            // An ill-formed byte is escaped alone and scanning resumes at the next byte; at most
            // two bytes are escaped per piece, four characters each.
            length = length == 0 ? 1 : length;
            piece[0] = '\0';
            for (size_t i = 0; i < length; ++i) {
                const char* named = NamedEscape(cursor[i]);
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02X", cursor[i]);
                strcat(piece, named != nullptr ? named : hex);
            }
        }
        size_t used = strlen(text);
        // Stops at the first piece that does not fit, so the text never ends inside an escape or a
        // character.
        if (capacity == 0 || used + strlen(piece) >= capacity) {
            return;
        }
        memcpy(text + used, piece, strlen(piece) + 1);
        cursor += length;
    }
}

bool AppendLabelledLine(char* text, size_t capacity, const char* fileLabel, const char* caption, const char* line,
                        size_t length) {
    static char whole[LABELLED_LINE_CAPACITY];
    // A line longer than the buffer is cut, and the false result tells the caller so.
    size_t kept = length < sizeof whole ? length : sizeof whole - 1;
    memcpy(whole, line, kept);
    whole[kept] = '\0';
    const char* prefixes[] = {fileLabel, caption};
    for (const char* prefix : prefixes) {
        if (prefix != nullptr) {
            AppendPrintable(text, capacity, prefix);
            AppendText(text, capacity, ": ");
        }
    }
    AppendPrintable(text, capacity, whole);
    return kept == length;
}
