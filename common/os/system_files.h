// The few file operations that the output replacement is built on. Each
// system implements them in its platform file; the replacement's policy
// (output_replacement.cpp) is written once on top of them.
//
// A name is always taken inside a folder that is held open, so that a folder
// renamed or swapped during a run can't send a later step somewhere else.
// Where a system can't hold a folder open (Windows), the folder is
// NO_SYSTEM_FILE and the name is the whole path.
#ifndef COMMON_OS_SYSTEM_FILES_H
#define COMMON_OS_SYSTEM_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "replacement_rules.h"

#if defined(_WIN32)
typedef int SignalState;  // nothing to hold: no signal ends a Windows program midway
typedef int NewFileStreamState;
#else
#include <signal.h>
typedef sigset_t SignalState;
// The file behind a stream and how far it has been written.
struct NewFileStreamState {
    int descriptor;
    int64_t written;
};
#endif

// A file or folder as the system holds it: a descriptor, or a handle.
typedef intptr_t SystemFile;
constexpr SystemFile NO_SYSTEM_FILE = -1;

// Opens the folder that holds the last component of path, read from folder
// when path is relative (from the working folder when folder is
// NO_SYSTEM_FILE), and points *name at that last component inside path.
// Links met on the way count against *linksLeft, and each is followed only
// where MayFollowLink allows it, and only to a folder that MayLeadTo allows.
// NO_SYSTEM_FILE on failure.
SystemFile OpenFolderOf(SystemFile folder, const char* path, const char** name, int* linksLeft);

// Facts about folder/name. A name that does not exist is FILE_ABSENT and
// succeeds. Returns 0 when the name can't be looked at.
int ProbeName(SystemFile folder, const char* name, FileFacts* facts);
int ProbeFolder(SystemFile folder, FolderFacts* facts);

// The user the program runs as.
uint32_t RunningUser();

// The text of the link folder/name, which must still be the link that
// ProbeName described. Returns 0 when it isn't, or the text does not fit.
int ReadLinkText(SystemFile folder, const char* name, const FileFacts& link, char* text, size_t capacity);

// Opens folder/name, described by expected, for writing without following a
// link and without waiting for a FIFO's reader. Returns NO_SYSTEM_FILE when
// it can't be written or is no longer the file that was described.
SystemFile OpenExistingForWriting(SystemFile folder, const char* name, const FileFacts& expected);

// Creates a new file beside folder/name, readable and writable by its owner
// only (and by the run itself, which reads it back to compare), under a name of its own that it writes into temporaryName. Returns
// NO_SYSTEM_FILE when no new file can be made there; *refused is then true
// when the folder takes no new file (its permissions or a read-only file
// system) rather than failing for another reason.
SystemFile CreateBeside(SystemFile folder, const char* name, char* temporaryName, size_t capacity, bool* refused);

// Gives a new file the owner, group, permission bits, ACL and other extended
// attributes of the file it replaces (open as replacedFile), as far as the
// system lets the user; never a set-user or set-group bit, and no reading
// rights for anyone who may not read the open input: the owner is given
// only where that owner may read the input.
void TakeOwnerAndMode(SystemFile file, SystemFile replacedFile, const FileFacts& replaced);

// Gives a new file the permission bits that any new file of the user gets,
// but no reading rights for those who may not read the open input.
void TakeNewFileMode(SystemFile file);

// Tells whose reading rights count: where the output goes in another folder
// than the input's, only those who could reach the input through its folders
// may read it (see InputReadableBy).
void NoteOutputFolder(SystemFile folder);

// Whether the user may read the open input (a user it names, or the class
// that user falls in: the input's owner, or the others). Where the output
// goes in another folder than the input's, an input that not everyone could
// reach (a folder on its way shut to others, a device, a FIFO, a file reached
// through the system's links to open files) is read by the running user alone.
int InputReadableBy(uint32_t user);

// Whether everyone that the open file's permission bits and ACL let read it
// may read the open input too: its ACL, cut down as TakeOwnerAndMode cuts
// down a new file's (owner and group kept), would be no different. Where it
// would and narrow is set, the file is given the cut-down rights instead
// (its owner's or root's run); 0 when that fails.
int ReadersWithinTheInputs(SystemFile file, int narrow);

// Takes the file's lock, shared or exclusive, waiting at most the given
// number of seconds. Returns 0 when it could not be had.
int LockWithTimeLimit(SystemFile file, bool exclusive, unsigned seconds);

// A buffered stream that writes the new file, and owns it from then on. The
// state is the stream's own and must outlive it.
FILE* StreamOnNewFile(SystemFile file, NewFileStreamState* state);

// Whether an output stream is held open until the outcome has been reported,
// so that no other program opens the output meanwhile (Windows' share modes),
// or closed as soon as the image is on the disk.
#if defined(_WIN32)
constexpr bool OUTPUT_HELD_UNTIL_REPORTED = true;
#else
constexpr bool OUTPUT_HELD_UNTIL_REPORTED = false;
#endif

// A stream that holds a whole image aside, readable again from its start, for
// an output that is written in place only once the image is complete.
FILE* StreamForHeldImage();

// Makes sure, as far as the system can tell beforehand, that a regular file
// can take the length before it is written in place: no limit on file sizes
// stands in the way, and the disk has room. Returns 0 when it can't.
int ReserveLength(SystemFile file, uint64_t length);

// The length of a regular file.
int LengthOf(SystemFile file, uint64_t* length);

// Goes back to the start of a file that has one (not a FIFO).
int RewindFile(SystemFile file);

// Writes all the bytes, in turn or at the offset of a regular file. Returns 0
// unless all were written; WriteAt tells in *written how many reached the
// file, a failure's too.
int WriteAll(SystemFile file, const void* bytes, size_t size);
int WriteAt(SystemFile file, uint64_t offset, const void* bytes, size_t size, size_t* written);

// Cuts a regular file to the length.
int CutToLength(SystemFile file, uint64_t length);

// Waits until the file's data and length are on the disk itself. A file that
// can't be synced at all (a FIFO, a terminal) has nothing to wait for.
int SyncFile(SystemFile file);

// Whether folder/name holds exactly the bytes of the new file.
int SameContents(SystemFile newFile, SystemFile folder, const char* name);

// Whether folder/name, still the file described, holds exactly the length
// bytes that the image stream holds from its start. 0 where that can't be
// told.
int HoldsImage(SystemFile folder, const char* name, const FileFacts& expected, FILE* image, uint64_t length);

// Opens the folder once more, readable, for the lock on which runs that
// replace names in it take turns (LockWithTimeLimit). NO_SYSTEM_FILE where it
// can't be read (a folder that may be written but not read) or the system
// needs no such lock.
SystemFile OpenFolderForTurns(SystemFile folder);

// Puts folder/from in the place of folder/to in one step.
int RenameOver(SystemFile folder, const char* from, const char* to);

// Makes the names in the folder durable. Returns 0 when that failed.
int SyncFolder(SystemFile folder);

// Removes folder/name. Safe to call from a signal handler.
int RemoveName(SystemFile folder, const char* name);

void CloseSystemFile(SystemFile file);

// Keeps the signals that end a run from arriving while a file comes, goes or
// is written in place, and lets them arrive again.
void HoldSignals(SignalState* previous);
void ReleaseSignals(const SignalState* previous);

// Whether the file is the input the run has open.
bool IsTheOpenInput(const FileFacts& facts);

#endif
