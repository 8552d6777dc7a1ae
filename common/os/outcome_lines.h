// The lines that follow a run's outcome, as the platforms take them: a few
// texts, each holding a line or several with a '\n' between each and the
// next, read one line at a time; and the text of a box that shows the
// outcome and its lines together.
#ifndef COMMON_OS_OUTCOME_LINES_H
#define COMMON_OS_OUTCOME_LINES_H

#include <cstddef>
#include <cstring>

#include "utf8_utf16.h"

// Where the reading of the texts has got to. Null and empty texts hold no line.
struct OutcomeLines {
    const char* const* texts;
    size_t count;
    size_t text;       // the text being read
    const char* next;  // the start of the next line in it, or null before it
};

inline OutcomeLines ReadOutcomeLines(const char* const* texts, size_t count) {
    return OutcomeLines{texts, count, 0, nullptr};
}

// Gives the next line (not zero-terminated: length bytes from *line) and
// returns true, or returns false when every line has been given.
inline bool NextOutcomeLine(OutcomeLines* lines, const char** line, size_t* length) {
    while (lines->text < lines->count) {
        if (lines->next == nullptr) {
            lines->next = lines->texts[lines->text];
        }
        if (lines->next != nullptr && *lines->next != '\0') {
            const char* end = strchr(lines->next, '\n');
            *line = lines->next;
            *length = end != nullptr ? static_cast<size_t>(end - lines->next) : strlen(lines->next);
            lines->next = end != nullptr ? end + 1 : lines->next + *length;
            return true;
        }
        ++lines->text;
        lines->next = nullptr;
    }
    return false;
}

// Which of the outcome's lines is being delivered.
enum OutcomeLineRole { OUTCOME_MESSAGE, OUTCOME_NOTICE };

// The outcome one line at a time, for the systems that show lines rather
// than a box: the message (where there is one), then each line of the texts,
// in order. deliver(role, line, length) shows one line (length bytes from
// line, not zero-terminated) and returns whether it got through. Returns 1
// when the message was delivered, or there was none.
template <typename Deliver>
int ShowOutcomeLineByLine(const char* message, const char* const* texts, size_t count, Deliver deliver) {
    int delivered = message == nullptr || deliver(OUTCOME_MESSAGE, message, strlen(message)) ? 1 : 0;
    OutcomeLines lines = ReadOutcomeLines(texts, count);
    const char* line = nullptr;
    size_t length = 0;
    while (NextOutcomeLine(&lines, &line, &length)) {
        deliver(OUTCOME_NOTICE, line, length);
    }
    return delivered;
}

// The text of a box: the message, then, after a blank line, each line on its
// own, in UTF-16. Where the box would not hold them all, it ends before the
// first line that does not fit whole (the message stands alone where none
// does). Returns 0 when the message itself can't be held or is no UTF-8.
template <typename Unit>
int ComposeBoxText(const char* message, const char* const* texts, size_t count, Unit* box, size_t capacity) {
    if (!Utf8ToUtf16(message, box, capacity)) {
        return 0;
    }
    size_t used = 0;
    while (box[used] != 0) {
        ++used;
    }
    const size_t messageEnd = used;
    // A line to convert, with its terminator. A UTF-16 unit takes three bytes
    // of UTF-8 at most, so a box of 4,096 units shows no longer line.
    static char line[3 * 4096 + 1];
    OutcomeLines lines = ReadOutcomeLines(texts, count);
    const char* start = nullptr;
    size_t length = 0;
    while (NextOutcomeLine(&lines, &start, &length)) {
        // The blank line after the message, or the line break after the last line.
        size_t breaks = used == messageEnd ? 2 : 1;
        if (length >= sizeof line || used + breaks >= capacity) {
            break;
        }
        memcpy(line, start, length);
        line[length] = '\0';
        if (!Utf8ToUtf16(line, box + used + breaks, capacity - used - breaks)) {
            break;
        }
        for (size_t k = 0; k < breaks; ++k) {
            box[used + k] = '\n';
        }
        used += breaks;
        while (box[used] != 0) {
            ++used;
        }
    }
    box[used] = 0;
    return 1;
}

#endif
