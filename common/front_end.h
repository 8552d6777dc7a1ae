// The drop-target front end shared by both programs: takes the dropped path,
// tests its extension, opens the input, names and creates the output beside
// it, runs the program's conversion and reports the outcome in one message.
#ifndef COMMON_FRONT_END_H
#define COMMON_FRONT_END_H

#include <cstdio>

#include "platform.h"
#include "report_text.h"

// Exit statuses of a run.
constexpr int EXIT_STATUS_DONE = 0;
constexpr int EXIT_STATUS_FAILED = 1;

// What a conversion routine met. The routine stops at the first failure.
enum ConversionResult {
    CONVERSION_DONE,
    CONVERSION_READ_FAILED,
    CONVERSION_WRITE_FAILED,
};

// What the user should know of the input beyond the outcome (what the image
// could not carry over, what looks wrong): a line or a few, a '\n' between
// each and the next, or an empty text when there is nothing to say. Each
// line is shown on its own. warning is set when a line tells of damage or of
// an input that may not be what its name says: the outcome is then shown as
// a warning, not as a plain success.
struct ConversionNotice {
    char text[NOTICE_CAPACITY];
    bool warning;
};

// One constant record per program: everything that is the program's own.
struct DropTargetProfile {
    const char* inputExtension;
    const char* outputExtension;
    const char* caption;
    const char* wrongExtensionText;
    const char* openFailedText;
    const char* createFailedText;
    const char* readFailedText;
    const char* writeFailedText;
    const char* createdText;
    // Where there is a command line: the command's name, and what it does,
    // as --help tells it.
    const char* commandName;
    const char* descriptionText;
    // Opens the input side; returns 1 on success, 0 on failure.
    // What the open learnt of the input is left in *facts.
    int (*openInput)(const char* path, InputFacts* facts);
    // Writes the whole output image to a stream open for binary writing, and
    // fills in the notice (given empty, no warning).
    ConversionResult (*convert)(FILE* output, ConversionNotice* notice);
    // Prints what the open input holds, and what a conversion would keep and
    // leave behind, to a text stream. Reads the input only.
    ConversionResult (*describeInput)(FILE* description);
    // Closes the input side; does nothing when nothing is open.
    void (*closeInput)();
    // A second extension taken as the input's (the same format under another
    // name), or null.
    const char* otherInputExtension;
    // Where one input may hold several images (several disks in one file):
    // how many the open input holds, at least 1; null where it is always one.
    // Image 0 is the one convert writes first; each further image gets an
    // output of its own, named by NameImageOutput.
    size_t (*imageCount)();
    // Makes the image at index the one that convert writes: 1 on success.
    int (*selectImage)(size_t index);
    // What the lines call the image at index: "Disk 2 ("NAME")".
    void (*nameImage)(size_t index, char* label, size_t capacity);
};

// Upper-cases the bytes 'a' to 'z' of a zero-terminated text in place and
// returns it; every other byte is left as it is.
char* UpperCaseInPlace(char* text);

// The output of the image numbered number (2 on: the first keeps the usual
// name) of an input whose extension starts at extension: the input's stem,
// the number in brackets, and the output's extension, as GAME[2].P31 beside
// GAME.P31. The brackets sort the further images after the first, and a
// name of that form is rarely an input's own. 0 when it does not fit.
int NameImageOutput(const char* path, const char* extension, size_t number, const char* outputExtension,
                    char (&outputPath)[PATH_CAPACITY]);

// Runs one conversion of the dropped file (null or empty: nothing happens)
// and returns the exit status of the run. The path is not changed. Where
// more files were given (furtherFiles of them after this one), the outcome
// says how many were left alone: one file is converted a run.
int ConvertDroppedFile(const char* path, const DropTargetProfile& profile, int furtherFiles = 0);

// Tells what the named file holds (--info), with the same extension test and
// messages as a conversion, and writes no file; says how many further files
// were left alone, as a conversion does. Returns the exit status.
int DescribeDroppedFile(const char* path, const DropTargetProfile& profile, FILE* description,
                        int furtherFiles = 0);

// The program's own profile; the platform's start-up code passes it, with
// the first command-line argument, to ConvertDroppedFile.
const DropTargetProfile& ProgramProfile();

#endif
