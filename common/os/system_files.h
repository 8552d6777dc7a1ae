// The few file operations that the Windows replacement
// (replacement_windows.cpp) is built on, implemented in platform_windows.cpp.
// A folder is held open for the whole run (no one may rename or remove it
// meanwhile) and names in it are given relative to it; a name given with
// NO_SYSTEM_FILE is a whole path. An operation whose failure ends the run
// says why in *failure, from the system's error. Nothing else shares this
// interface.
#ifndef COMMON_OS_SYSTEM_FILES_H
#define COMMON_OS_SYSTEM_FILES_H

#if defined(_WIN32)
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"
#include "replacement_rules.h"

// A file or folder as the system holds it: a handle.
typedef intptr_t SystemFile;
constexpr SystemFile NO_SYSTEM_FILE = -1;

// The reason for a system error (GetLastError's code) met while doing
// operation ("rename", say: named where the file system refused it).
FailureReason ReasonForError(unsigned long error, const char* operation);

// Puts function in the place of the system function called name for every
// later call of this layer; null puts the system's own back. For tests that
// make a step fail. Returns 0 for a name the layer does not call.
int ReplaceSystemCall(const char* name, void (*function)());

// Opens the folder that holds the last component of path, read from folder
// when path is relative (from the working folder when folder is
// NO_SYSTEM_FILE), and points *name at that last component inside path. The
// system itself follows the links among the folders of the path.
SystemFile OpenFolderOf(SystemFile folder, const char* path, const char** name, FailureReason* failure);

// Facts about folder/name, a link not followed. A name that does not exist
// is FILE_ABSENT and succeeds. Returns 0 when the name can't be looked at, or
// is no file on a disk (a device).
int ProbeName(SystemFile folder, const char* name, FileFacts* facts, FailureReason* failure);

// The text of the link folder/name, which must still be the link that
// ProbeName described: the full name of the file it leads to. Returns 0 when
// it isn't, or the text does not fit.
int ReadLinkText(SystemFile folder, const char* name, const FileFacts& link, char* text, size_t capacity,
                 FailureReason* failure);

// Opens folder/name, described by expected, for writing without following a
// link and shared with no one. Returns NO_SYSTEM_FILE when it can't be
// written (a read-only file among them) or is no longer that file.
SystemFile OpenExistingForWriting(SystemFile folder, const char* name, const FileFacts& expected,
                                  FailureReason* failure);

// Creates a new file beside folder/name under a name of its own, written into
// temporaryName, shared with no reader or writer (it may be renamed while
// open). Returns NO_SYSTEM_FILE when no new file can be made there.
SystemFile CreateBeside(SystemFile folder, const char* name, char* temporaryName, size_t capacity,
                        FailureReason* failure);

// A buffered stream that writes the new file, and owns it from then on.
FILE* StreamOnNewFile(SystemFile file);

// Why a write or flush of that stream failed.
FailureReason StreamFailure();

// Waits until the file's data and length are on the disk itself.
int SyncFile(SystemFile file, FailureReason* failure);

// Whether folder/name holds exactly the bytes of the new file.
int SameContents(SystemFile newFile, SystemFile folder, const char* name);

// Gives folder/name a second name beside it, written into keptName: a hard
// link, or where the disk has none, a copy.
int KeepUnderSecondName(SystemFile folder, const char* name, char* keptName, size_t capacity,
                        FailureReason* failure);

// Moves folder/name to the Recycle Bin, which records where it stood.
int Recycle(SystemFile folder, const char* name, FailureReason* failure);

// Puts folder/from under folder/to, where nothing stands, in one step that
// has reached the disk when it returns.
int MoveUnder(SystemFile folder, const char* from, const char* to, FailureReason* failure);

// Removes folder/name.
int RemoveName(SystemFile folder, const char* name);

void CloseSystemFile(SystemFile file);

// Whether the file is the input that the open described.
bool IsTheInput(const FileFacts& facts, const InputFacts& input);

#endif

#endif
