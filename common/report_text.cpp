#include "report_text.h"

#include <cstring>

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

void AppendCount(char* text, size_t capacity, uint64_t value, const char* singular, const char* plural) {
    AppendNumber(text, capacity, value);
    AppendText(text, capacity, " ");
    AppendText(text, capacity, value == 1 ? singular : plural);
}

void AppendRanges(char* text, size_t capacity, const bool* members, size_t count, size_t stride) {
    bool first = true;
    for (size_t start = 0; start < count; ++start) {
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

void AppendList(char* text, size_t capacity, const char* const* items, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) {
            AppendText(text, capacity, k + 1 == count ? " and " : ", ");
        }
        AppendText(text, capacity, items[k]);
    }
}
