// The POSIX primitives the replacement and the trash are built on, by
// concern: signals (messages_posix.cpp), files and durable writes
// (durable_writes_posix.cpp) and rights (rights_posix.cpp). None of them
// knows the policy above it.
#ifndef COMMON_OS_POSIX_FILES_H
#define COMMON_OS_POSIX_FILES_H

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "failure_reason.h"
#include "platform.h"
#include "replacement_rules.h"

// Signals.

// Called by a signal that ends the run, before it ends it: must be safe in a
// signal handler.
void CleanUpOnSignal(void (*cleanUp)());

// Keeps the signals that end a run from arriving while a name comes or goes
// or a file is written in place, and lets them arrive again.
void HoldSignals(sigset_t* previous);
void ReleaseSignals(const sigset_t* previous);

// Files.

// A new file in the folder, readable and writable by the user alone, without
// a name until it is given one (O_TMPFILE). -1 with errno set; EOPNOTSUPP
// where the file system makes no unnamed files.
int CreateUnnamedFile(int folder);

// Gives the unnamed file its name in the folder, never replacing one (EEXIST).
bool NameUnnamedFile(int file, int folder, const char* name);

// Why a call failed, from its errno, for the line after the message;
// operation names the call where the file system refused it.
FailureReason FailureOfError(int error, const char* operation);

// Durable writes.

// A buffered stream that writes the file, and owns it from then on; each
// buffer full is handed on to the disk at once. The state must outlive it.
struct WriteBackState {
    int descriptor;
    int64_t written;
    int failedError;  // the system's error for the first write that failed; 0 while none has
};
FILE* StreamOnFile(int file, WriteBackState* state);

// A stream that holds a whole image aside, readable again from its start.
FILE* StreamForHeldImage();

// Writes all the bytes at the offset; 0 unless all were written.
bool WriteWholeAt(int file, uint64_t offset, const void* bytes, size_t size);
// Writes all the bytes in turn (a FIFO, a device); 0 unless all were written.
bool WriteWhole(int file, const void* bytes, size_t size);

// Waits until the file's data and length are on the disk itself. A file that
// can't be synced at all (a FIFO, a terminal) has nothing to wait for.
bool SyncFile(int file);
bool SyncFolder(int folder);

// Makes sure, as far as the system can tell beforehand, that a regular file
// can take the length: no file-size limit in the way, and room on the disk.
bool ReserveLength(int file, uint64_t length);

// Whether the open file holds exactly the length bytes the stream holds from
// its start (a stream), or exactly the bytes of the other open file.
bool FileHoldsStream(int file, FILE* image, uint64_t length);
bool FilesHoldTheSame(int one, int other);

// Rights.

// Who may read the open file.
ReadersFacts ReadersOf(int file);

// Gives the image (open as image) the rights the one rule allows: folder is
// where it is made, replacedFile what it replaces (-1: a new file). Returns
// whether it is readable by the user alone where the replaced file was not.
// 0 where the rights could not be given: nothing then reads it but the user.
bool GiveImageRights(int image, int folder, int replacedFile, const InputFacts& input, bool* narrowed);

// Whether a file written in place, as it stands, lets read no one whom the
// input doesn't let read.
bool WithinTheInputsReaders(int file, int folder, const InputFacts& input);

#endif
