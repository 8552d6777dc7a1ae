// The operating-system layer. Everything above it sees only standard streams,
// paths as zero-terminated byte strings (UTF-8 on Windows) and these few
// operations; each system has its own implementation file.
#ifndef COMMON_PLATFORM_H
#define COMMON_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "failure_reason.h"

// Bytes a path buffer holds, the terminating zero included: the longest path
// the system itself will open. On Windows that is 32,767 UTF-16 units, each of
// which takes at most three bytes in UTF-8.
#if defined(_WIN32)
constexpr size_t PATH_CAPACITY = 3 * 32767 + 1;
#else
constexpr size_t PATH_CAPACITY = 4096;
#endif

// A warning is a success whose notice tells of damage or of an input that
// may not be what its name says.
enum MessageKind { MESSAGE_SUCCESS, MESSAGE_WARNING, MESSAGE_FAILURE };

// Readies the process before anything else runs: a closed standard stream, a
// file-size limit or a broken pipe must not end a run before it has cleaned
// up, and an interrupted run removes the temporary file it was writing.
void PrepareProcess();

// Reports the outcome of a run to the user, once: the message, then every
// line of the texts given (each a line or a few, a '\n' between each and the
// next; null and empty texts hold none) that tells what the user should know
// besides: what the image could not carry over, where a replaced file went,
// what was left alone. A null message is a run with no outcome to tell but
// its lines. Where one command converts several files, each line begins
// with fileLabel, the file's name as given (null: lines name no file).
// Returns 1 when the message was delivered (or there was none).
int ShowOutcome(const char* caption, const char* message, MessageKind kind, const char* const* lines, size_t count,
                const char* fileLabel);

// The '.' that begins the extension of the last path component, or the
// terminating zero when that component has none.
const char* FindPathExtension(const char* path);

// What opening the input learnt of it, handed on to the output's
// replacement: which file it is, where it lies and who may read it.
struct InputFacts {
    bool known;
    uint64_t device;          // the file's identity: its device (volume) and
    uint64_t identity;        // its number there
    bool folderKnown;         // a regular file whose folder was reached by name
    uint64_t folderDevice;    // the folder that holds it, its links followed
    uint64_t folderIdentity;
    uint32_t owner;
    uint32_t group;
    uint32_t mode;            // permission bits
    intptr_t file;            // what the input is read through, while it is open
    FailureReason failure;    // why the open failed, where the system said
};

// Opens a file for binary reading; others may read it but not write it while
// it is open. Refuses anything that is not a file (a directory, say). What
// the open learnt is left in *facts, where the caller wants it.
FILE* OpenInputStream(const char* path, InputFacts* facts = nullptr);

// Closes the stream if it is open and sets it to null.
void CloseStream(FILE** stream);

// Positions a stream anywhere in a file, beyond 2 GiB too. Returns 1 on success.
int SeekStream(FILE* stream, uint64_t offset);

// Length of the file behind a stream; the position is left unspecified.
// Returns 1 on success.
int StreamLength(FILE* stream, uint64_t* length);

#endif
