// Sentences with counts, built in fixed buffers: what a conversion left
// behind, and what --info tells of an image. Each function appends to a
// zero-terminated text in a buffer of capacity bytes; what does not fit is
// cut off, and the text always ends in its zero.
#ifndef COMMON_REPORT_TEXT_H
#define COMMON_REPORT_TEXT_H

#include <cstddef>
#include <cstdint>

// Longest notice of what a conversion left behind, with its terminator: a
// few lines, a '\n' between each and the next; room for them in Japanese,
// three bytes to a character.
constexpr size_t NOTICE_CAPACITY = 2048;

void AppendText(char* text, size_t capacity, const char* more);

// The number in digits, grouped in threes by commas: 655,360.
void AppendNumber(char* text, size_t capacity, uint64_t value);

// The members of a set of count numbers as ascending runs, "1-5, 7, 9-16":
// a run goes on while the number stride higher is a member too (stride 2
// for a set of odd or of even numbers).
void AppendRanges(char* text, size_t capacity, const bool* members, size_t count, size_t stride);

// The text as one line that a terminal shows as it stands: control
// characters (a newline, a carriage return, an escape…) and bytes that are no
// UTF-8 are written as escapes (\n, \r, \t, \e, \xHH), so that no file name
// can begin a line of its own or steer the terminal. A character that does
// not fit whole is left out, with everything after it.
void AppendPrintable(char* text, size_t capacity, const char* raw);

// One line of a run's report as AppendPrintable writes it: "LABEL: " where a
// file's label is given, "CAPTION: " where a caption is, then length bytes
// of line (not zero-terminated). A line of LABELLED_LINE_CAPACITY bytes or
// more is cut to fit; returns whether it was whole.
constexpr size_t LABELLED_LINE_CAPACITY = 16384;
bool AppendLabelledLine(char* text, size_t capacity, const char* fileLabel, const char* caption, const char* line,
                        size_t length);

#endif
