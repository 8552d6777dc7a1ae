// How an output takes the place of what stands under its name. Each system
// implements it in its own file(s); the front end sees only this.
//
// Life cycle of one replacement, owned by its caller:
//
//   BeginReplacement    follows the output's name to the file it leads to,
//                       decides how that file is replaced and hands out the
//                       stream that takes the new image.
//   CommitReplacement   once the image is complete: makes it durable and
//                       puts it under the name. What stood there goes to
//                       the user's trash, unless it held the same bytes:
//                       then it is simply kept.
//   AbandonReplacement  after any failure: removes what the run made, so
//                       that the name stands as it did before, and keeps
//                       why a write to the stream failed, for
//                       ReplacementFailure.
//   EndReplacement      after the outcome has been reported: lets go of what
//                       is still held.
#ifndef COMMON_OS_OUTPUT_REPLACEMENT_H
#define COMMON_OS_OUTPUT_REPLACEMENT_H

#include <csignal>
#include <cstdio>

#include "platform.h"

// Lines that tell, after the outcome, what became of the file that stood
// under the name: a few, a '\n' between each and the next, each path in them
// escaped (at most four bytes a byte).
constexpr size_t REPLACEMENT_NOTICE_CAPACITY = 2 * (4 * PATH_CAPACITY + 128) + 256;

#if defined(_WIN32)
#include "system_files.h"

struct OutputReplacement {
    SystemFile folder;                   // the folder the output goes in, held open
    char name[PATH_CAPACITY];            // its name there, the output's links followed
    char temporaryName[PATH_CAPACITY];   // the new file's name until the move
    bool temporaryExists;
    char keptName[PATH_CAPACITY];        // the old file's second name while it is recycled
    bool keptExists;
    FileFacts replaced;                  // what stood under the name (FILE_ABSENT: nothing)
    InputFacts input;                    // which file the input is: never replaced
    SystemFile file;                     // the new file
    const char* notice;
    FailureReason failure;               // why a step failed, where the system said
};
#else
#include "home_trash.h"
#include "posix_files.h"

struct OutputReplacement {
    int folder;                          // the folder the output goes in, held open
    char name[PATH_CAPACITY];            // its name there, the output's links followed
    char temporaryName[PATH_CAPACITY];   // the new image's hidden name beside it, while it has one
    volatile sig_atomic_t temporaryExists;
    int way;                             // a ReplacementWay
    NameFacts judged;                    // what the way was chosen from
    bool inputKnown;                     // the input's identity, for files that
    uint64_t inputDevice;                // come under the name later
    uint64_t inputIdentity;
    int file;                            // the new file, or the one written in place
    int replacedFile;                    // what stood under the name, open to read, or -1
    HomeTrash trash;                     // held where the new image is made in it
    bool imageInTrash;                   // made unnamed in the trash's "files", to be exchanged
    bool unlockedNaming;                 // no trash to take turns in: a free name is renamed to as seen
    WriteBackState streamState;
    bool narrowed;                       // readable by the user alone where the replaced file was not
    char notice[REPLACEMENT_NOTICE_CAPACITY];
    FailureReason failure;               // why a step failed, where the system said
};
#endif

// Returns the stream for the new image, or null when the output can't be
// created; the replacement is then over. input is what the input's open learnt.
FILE* BeginReplacement(OutputReplacement* replacement, const char* outputPath, const InputFacts& input);

// Returns 1 once the image stands complete under the output's name.
int CommitReplacement(OutputReplacement* replacement, FILE** stream);

void AbandonReplacement(OutputReplacement* replacement, FILE** stream);

void EndReplacement(OutputReplacement* replacement, FILE** stream);

// Why the replacement failed (BeginReplacement returned null, or
// CommitReplacement 0), where the system said: told after the message.
FailureReason ReplacementFailure(const OutputReplacement* replacement);

// What became of the file that stood under the name, to be told after the
// outcome; null when there is nothing to tell.
const char* ReplacementNotice(const OutputReplacement* replacement);

#endif
