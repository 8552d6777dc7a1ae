// How an output takes the place of what stands under its name: never reaching
// further through the name than the system's own rules for shared folders
// would let a copy reach, and never leaving the name without a whole file.
//
// Life cycle of one replacement, owned by its caller:
//
//   BeginReplacement    follows the output's name to the file it leads to,
//                       decides how that file is replaced and hands out the
//                       stream that takes the new image. A new file is made
//                       beside it, to be renamed over it; a file that can't
//                       be replaced that way (a device, a FIFO, a file with
//                       other hard links, a folder that takes no new file)
//                       is written in place, but only once the image is
//                       complete: until then the image is held aside.
//   CommitReplacement   once the image is complete: makes it durable and
//                       puts it under the name. A file that stood there
//                       goes to the user's trash, unless it held the same
//                       bytes: then it is simply kept. A file written in
//                       place leaves a copy of its old bytes there first.
//   AbandonReplacement  after any failure: removes what the run made, so
//                       that the name stands as it did before.
//   EndReplacement      after the outcome has been reported: lets go of what
//                       is still held.
//
// A run has at most one replacement active; a signal that ends the run
// removes its temporary file (RemoveActiveTemporaryFile).
#ifndef COMMON_OS_OUTPUT_REPLACEMENT_H
#define COMMON_OS_OUTPUT_REPLACEMENT_H

#include <csignal>
#include <cstdio>

#include "platform.h"
#include "system_files.h"

struct OutputReplacement {
    SystemFile folder;                   // the folder the output goes in, held open
    char name[PATH_CAPACITY];            // its name there, the output's links followed
    char temporaryName[PATH_CAPACITY];   // the new file's name there until the rename
    volatile sig_atomic_t temporaryExists;
    bool inPlace;
    FileFacts replaced;                  // what stood under the name (FILE_ABSENT: nothing)
    SystemFile file;                     // the new file, or the one written in place
    NewFileStreamState streamState;
    const char* notice;                  // what became of the old file, to be told; or null
};

// Returns the stream for the new image, or null when the output can't be
// created; the replacement is then over.
FILE* BeginReplacement(OutputReplacement* replacement, const char* outputPath);

// Returns 1 once the image stands complete under the output's name.
int CommitReplacement(OutputReplacement* replacement, FILE** stream);

void AbandonReplacement(OutputReplacement* replacement, FILE** stream);

void EndReplacement(OutputReplacement* replacement, FILE** stream);

// One line that tells, after the outcome, where the file that stood under the
// name went or why it could not be kept; null when there is nothing to tell.
const char* ReplacementNotice(const OutputReplacement* replacement);

// Removes the active replacement's temporary file, if there is one. Safe to
// call from a signal handler.
void RemoveActiveTemporaryFile();

#endif
