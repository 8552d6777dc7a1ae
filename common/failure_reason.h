// Why a run failed, as the system told it, in words a user can act on. The
// platform layer turns the system's own error into a FailureReason; the
// front end shows its text on the line after the failure's message.
#ifndef COMMON_FAILURE_REASON_H
#define COMMON_FAILURE_REASON_H

#include <cstddef>
#include <cstdint>

enum FailureKind {
    FAILURE_UNKNOWN,          // nothing known beyond the message: no line
    FAILURE_MISSING,          // no file of that name, or a folder of its path missing
    FAILURE_FOLDER,           // a folder stands under the name, not a file
    FAILURE_NOT_A_FILE,       // something that is no file stands there (a device, a FIFO)
    FAILURE_NOT_PERMITTED,    // the folder or file is not the user's to write (or read)
    FAILURE_READ_ONLY_MEDIA,  // the file system is mounted read-only
    FAILURE_DISK_FULL,
    FAILURE_QUOTA,            // the user's disk quota is used up
    FAILURE_DEVICE_ERROR,     // the device reported an input/output error
    FAILURE_NAME_TOO_LONG,
    FAILURE_UNSUPPORTED,      // the file system refused an operation: operation names it
    FAILURE_IN_USE,           // another program holds the file
    FAILURE_TOO_SHORT,        // the D88 input is number bytes, shorter than its header
    FAILURE_SYSTEM_ERROR,     // any other error: number is the system's code
    FAILURE_NOT_RECYCLED,     // the Recycle Bin did not take the file the image replaces
    FAILURE_TOO_LONG_TO_RECYCLE,  // that file's path is longer than the Recycle Bin takes
    FAILURE_NOT_A_FOLDER,     // a folder was asked for, and a file stands there
    FAILURE_NO_LONGER_READABLE,  // a file given to a page that the browser can no longer read
    FAILURE_OUT_OF_MEMORY,
    FAILURE_NOT_READABLE,     // the file or a folder on its way is not the user's to read
    FAILURE_NOTHING_CAME,     // a pipe or device gave no byte within the wait
    FAILURE_NOT_TRASHED,      // the file the image replaces can't go to the trash: operation says why
    FAILURE_IS_THE_INPUT,     // the output's name leads to the file being converted
    FAILURE_ANOTHER_USERS,    // another user's file, which the rules keep from this run
};

struct FailureReason {
    FailureKind kind;
    const char* operation;  // FAILURE_UNSUPPORTED: what was refused ("rename", "hard link");
                            // FAILURE_NOT_TRASHED: why, in a few untranslated words
    uint64_t number;        // FAILURE_TOO_SHORT: the input's size; FAILURE_SYSTEM_ERROR: the code
};

constexpr FailureReason NO_FAILURE_REASON = {FAILURE_UNKNOWN, nullptr, 0};

// Appends the reason as one sentence ("The disk is full."); nothing for
// FAILURE_UNKNOWN.
void AppendFailureReason(char* text, size_t capacity, const FailureReason& reason);

#endif
