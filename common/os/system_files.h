// The few file operations that the Windows replacement
// (replacement_windows.cpp) is built on, implemented in platform_windows.cpp.
// A folder is not held open there: it is NO_SYSTEM_FILE and a name is the
// whole path. Nothing else shares this interface.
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

// A buffered stream that writes the new file, and owns it from then on. The
// state is the stream's own and must outlive it.
FILE* StreamOnNewFile(SystemFile file);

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

// Puts folder/from in the place of folder/to in one step.
int RenameOver(SystemFile folder, const char* from, const char* to);

// Makes the names in the folder durable. Returns 0 when that failed.
int SyncFolder(SystemFile folder);

// Removes folder/name. Safe to call from a signal handler.
int RemoveName(SystemFile folder, const char* name);

void CloseSystemFile(SystemFile file);

// Whether the file is the input that the open described.
bool IsTheInput(const FileFacts& facts, const InputFacts& input);

#endif

#endif
